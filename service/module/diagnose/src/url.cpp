// URLs read as Go's net/url reads them, as far as the diagnosis looks: a
// text without a scheme is a path (no host), so a bare host name has none.
#include <cctype>

#include "qv/diagnose/diagnose.h"

namespace qv::diagnose {

namespace {

// The text is quoted as it came, without escaping, so a newline in it appears raw in the message.
Error Fail(const std::string& text, const std::string& why) { return Error("parse \"" + text + "\": " + why); }

// The cast matters: isalpha and isdigit are undefined for a negative char.
bool SchemeChar(char c, bool first) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

}  // namespace

// Cuts the text down from both ends: fragment, scheme, query, path, user info, then host and port.
// An ok result may still have an empty host or port, so callers must check both.
Result<URL> ParseURL(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(text, "net/url: invalid control character in URL");
  }
  URL out;
  std::string rest = text.substr(0, text.find('#'));
  // The scheme: letters first, up to the first ':' before any '/', '?'.
  size_t i = 0;
  while (i < rest.size() && SchemeChar(rest[i], i == 0)) i++;
  // "a.example:80" ends up here: the scheme is "a.example", and the "80" left over is opaque.
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Fail(text, "missing protocol scheme");
    out.scheme = rest.substr(0, i);
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return Fail(text, "missing protocol scheme");
  }
  rest = rest.substr(0, rest.find('?'));
  if (out.scheme.empty()) {
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon < rest.find('/')) return Fail(text, "first path segment in URL cannot contain colon");
    return out;  // a path only
  }
  if (rest.rfind("//", 0) != 0) return out;  // an opaque URL ("mailto:x"): no host
  std::string auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  // The last '@' ends the user info, so an earlier one belongs to it.
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string port_part;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return Fail(text, "missing ']' in host");
    // For "[fd00::1]:443" close is 8, so the host is the 7 characters between the brackets.
    out.host = auth.substr(1, close - 1);
    port_part = auth.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') return Fail(text, "invalid port \"" + port_part + "\" after host");
  } else {
    size_t colon = auth.rfind(':');
    out.host = auth.substr(0, colon);
    if (colon != std::string::npos) port_part = auth.substr(colon);
    for (char c : out.host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
          c == '`')
        return Fail(text, "invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  // port_part starts with ':' on both paths. "a.example:" leaves the port empty, and the range is
  // not checked here.
  if (!port_part.empty()) {
    std::string digits = port_part.substr(1);
    for (char c : digits)
      if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(text, "invalid port \"" + port_part + "\" after host");
    out.port = digits;
  }
  return out;
}

}  // namespace qv::diagnose
