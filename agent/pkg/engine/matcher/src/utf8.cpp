/*
 * Checks UTF-8 one sequence at a time and filters a string with that check. DropInvalidUtf8 asks
 * Utf8SequenceLength at each position and copies or skips by its answer.
 */
#include "utf8.h"

namespace qv::agent::engine::matcher {

namespace {
bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 match no branch and end at the final 0: they are continuation bytes or
  // could only start an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return s.size() >= 2 && Cont(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !Cont(b(1)) || !Cont(b(2))) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;   // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !Cont(b(1)) || !Cont(b(2)) || !Cont(b(3))) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;   // past U+10FFFF
    return 4;
  }
  return 0;
}

std::string DropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      // Skipping a single byte lets a valid sequence right behind a broken one survive: E4 B8 E4
      // B8 AD loses two bytes and keeps the last three.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace qv::agent::engine::matcher
