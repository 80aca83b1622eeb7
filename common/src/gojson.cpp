/*
 * Writes nlohmann JSON values as compact text in the form of Go's encoding/json. Append walks the
 * value recursively and hands strings and floats to their own writers, which add to one shared
 * output string. Object keys come out in the container's own order: insertion order for
 * ordered_json, sorted for json.
 */
#include "qv/gojson.h"

#include <charconv>
#include <cmath>

#include "qv/gotext.h"

namespace qv {
namespace {

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled here without decoding. A character that needs escaping ends the run, and
    // the next pass finds an empty run and reaches the switch.
    if (c < 0x80) {
      // A run of characters that stand as they are goes in at once.
      size_t run = i;
      while (run < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[run]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        run++;
      }
      if (run > i) {
        out.append(s.substr(i, run - i));
        i = run;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Multi-byte: copy valid sequences, replace anything else by U+FFFD.
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      // Steps over one byte only, so each bad byte gets its own replacement and a valid sequence
      // right after it is still found.
      i++;
      continue;
    }
    // The line and paragraph separators are legal in JSON but were line ends in older JavaScript
    // string literals, so Go escapes them.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  // Go's limits for exponent form. They also keep the fixed form short enough for buf, which 1e300
  // written out would overrun. Zero is excluded, since it would pass the test for small values.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (exp) {
    // Go writes e-7, not e-07.
    size_t n = t.size();
    // For 1e-07, n is 5 and the character at index 3 is the zero, leaving 1e-7. 1e-10 has no zero
    // there and stays.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
  }
  out += t;
}

// A template because json and ordered_json are distinct types; the recursion goes as deep as the
// value is nested.
template <class J>
void Append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    // Kept apart from the signed case because values above the int64_t maximum are stored as
    // unsigned.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Append(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        Append(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string GoJson(const nlohmann::ordered_json& v) {
  std::string out;
  Append(out, v);
  return out;
}

std::string GoJson(const nlohmann::json& v) {
  std::string out;
  Append(out, v);
  return out;
}

std::string GoJsonString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendGoJsonString(std::string& out, std::string_view s) { AppendString(out, s); }

}  // namespace qv
