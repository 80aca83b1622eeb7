/*
 * Cuts the reason text for a hit out of the matched text, widening it on each side up to white
 * space or a byte limit.
 */
#include <algorithm>

#include "qv/agent/engine/matcher/matcher.h"
#include "utf8.h"

namespace qv::agent::engine::matcher {

namespace {

constexpr size_t kBefore = 100;
constexpr size_t kAfter = 40;
constexpr std::string_view kMarker = "\xF0\x9F\x91\x88";  // U+1F448

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

std::string ExtractContextString(std::string_view text, size_t start, size_t end) {
  end = std::min(end, text.size());
  // Clamped after end, so start <= end <= size holds and the lengths below cannot underflow.
  start = std::min(start, end);
  size_t from = start;
  for (size_t n = 0; n < kBefore && from > 0 && !IsSpace(text[from - 1]); ++n) --from;
  size_t to = end;
  for (size_t n = 0; n < kAfter && to < text.size() && !IsSpace(text[to]); ++n) ++to;
  std::string out;
  out.reserve(to - from + kMarker.size());
  out.append(text.substr(from, end - from));
  out.append(kMarker);
  out.append(text.substr(end, to - end));
  // The byte limits can split a multi-byte character.
  return DropInvalidUtf8(out);
}

}  // namespace qv::agent::engine::matcher
