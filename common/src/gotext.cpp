/*
 * Renders durations, errors and quoted strings as Go prints them, and decodes UTF-8 for that and
 * for the JSON writer. DecodeRune is the strict base: it returns the sequence's length, or 0 for
 * anything malformed, and leaves it to the caller to step on by one byte.
 */
#include "qv/gotext.h"

#include <cstdint>
#include <cstdio>

namespace qv {
namespace {

// Writes v with `prec` fraction digits, trailing zeros (and a bare point)
// dropped, as Go's fmtFrac/fmtInt pair does.
std::string FracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so print stays false through the trailing zeros. With v 1500 and
    // prec 3, the digits 0, 0, 5 leave frac "5" and v 1, giving "1.5".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

// An approximation of unicode.IsPrint for the characters log texts meet:
// controls, format characters, separators other than the blank, private
// use and non-characters are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return false;
  if (r == 0xad || r == 0x061c || r == 0x180e || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0x00a0 || r == 0x1680) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff0 && r <= 0xfffb) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  return true;
}

}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. r is set only on success.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. A stray
  // continuation byte gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = c;
    return 1;
  }
  // Keeps the lead byte's payload bits. E2 82 AC starts with 2, then becomes 0x82 and finally
  // 0x20AC.
  char32_t v = c & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3f);
  }
  // Smallest value allowed for each length, which refuses overlong forms: C0 80 decodes to 0,
  // below 0x80.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  r = v;
  return n;
}

std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracText(u, 3) + "\xC2\xB5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // Seconds are always written once a minute or hour is: 90 minutes leaves 0 here, then 30
    // minutes and 1 hour, giving "1h30m0s".
    out = FracText(u % 60000000000ULL, 9) + "s";
    u /= 60000000000ULL;  // whole minutes
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string GoValue(const Error& err) { return err.Text(); }

std::string GoQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // An invalid byte is shown as its own value, so 0xff becomes \xff and the original bytes can
    // still be read from the text.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else {
          char buf[16];
          // Go uses four hex digits up to U+FFFF and eight beyond.
          if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace qv
