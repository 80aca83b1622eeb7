// One route of a tunnel, and the checks every text from outside passes before
// it reaches a shell line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::vpn {

struct Route {
  std::string Network;  // canonical address text
  uint8_t Mask = 0;     // prefix length
  bool IPv6 = false;

  // The IPv4 mask of `Mask` bits, dotted ("255.255.255.0").
  std::string GetIpv4Mask() const;
  bool operator==(const Route&) const = default;
};

// "10.1.0.0/16", "fd00::/8", or a bare address (host route). A text that does
// not parse, or whose length is not a decimal within the family's range,
// gives nothing: it never turns into a default route or a wrapped length.
std::optional<Route> ParseRoute(std::string_view text);

// The canonical text of an IPv4 or IPv6 literal; nothing for anything else.
std::optional<std::string> CanonicalIP(std::string_view text);
bool IsIPv6Literal(std::string_view text);
// Prefix length of a protected route applied to `ip`. The gateway's host
// route stays a host route when the DNS64 step turned its IPv4 address into
// IPv6: a /32 there would take the whole synthesised prefix (every IPv4
// server) out of a full tunnel.
int ProtectedMask(const Route& r, std::string_view ip);
// "utun" followed by digits.
bool ValidTunName(std::string_view name);
// A network service identifier: letters, digits and "-" (macOS uses UUIDs).
bool ValidServiceID(std::string_view id);
// An interface name as `route get` prints it: letters, digits, ".", "_", "-".
bool ValidIfName(std::string_view name);

}  // namespace qv::vpn
