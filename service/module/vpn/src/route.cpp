/*
 * Parses and prints routes and addresses, and checks the form of interface names and service
 * identifiers. ParseRoute relies on CanonicalIP for the address and derives the family from the
 * colon in the result.
 */
#include "qv/vpn/route.h"

#include <arpa/inet.h>

#include <cctype>

namespace qv::vpn {

std::string Route::GetIpv4Mask() const {
  // Mask 20 clears the low 12 bits and gives 255.255.240.0. Zero is handled apart because shifting
  // a 32-bit value by 32 is undefined.
  uint32_t bits = Mask == 0 ? 0 : Mask >= 32 ? 0xffffffffu : ~((1u << (32 - Mask)) - 1);
  return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 255) + "." +
         std::to_string((bits >> 8) & 255) + "." + std::to_string(bits & 255);
}

// Converting to binary and back yields one spelling per address, so "0:0:0:0:0:0:0:1" becomes
// "::1". Text that is not an address gives nullopt.
std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return std::string(::inet_ntop(AF_INET6, buf, out, sizeof out));
}

bool IsIPv6Literal(std::string_view text) { return text.find(':') != std::string_view::npos; }

std::optional<Route> ParseRoute(std::string_view text) {
  auto slash = text.find('/');
  auto addr = CanonicalIP(text.substr(0, slash));
  if (!addr) return std::nullopt;
  Route r{*addr, 0, IsIPv6Literal(*addr)};
  int max = r.IPv6 ? 128 : 32;
  if (slash == std::string_view::npos) {
    r.Mask = static_cast<uint8_t>(max);
    return r;
  }
  std::string_view len = text.substr(slash + 1);
  // Three digits at most keep n below 1000, so the sum cannot overflow.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  r.Mask = static_cast<uint8_t>(n);
  return r;
}

// Accepts "utun" followed by 1 to 11 digits.
bool ValidTunName(std::string_view name) {
  if (name.size() <= 4 || name.size() > 15 || !name.starts_with("utun")) return false;
  for (char c : name.substr(4))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ValidServiceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

bool ValidIfName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

int ProtectedMask(const Route& r, std::string_view ip) {
  // A single-host IPv4 route applied to an IPv6 address must still mean one host, so 32 becomes
  // 128; other masks pass unchanged.
  return !r.IPv6 && r.Mask == 32 && IsIPv6Literal(ip) ? 128 : r.Mask;
}

}  // namespace qv::vpn
