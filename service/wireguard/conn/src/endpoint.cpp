/*
 * Converts endpoint addresses between text, socket addresses and a compact byte form. Parsing text
 * and reading a socket address both store 16-byte addresses through one helper, so an IPv4-mapped
 * address ends up with length 4 either way. The output methods then branch on that length to pick
 * the text form, the socket family and the number of bytes. A failed parse returns an error and no
 * endpoint.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "qv/endian.h"
#include "qv/wireguard/conn.h"

namespace qv::conn {

namespace {

bool IsMapped(const uint8_t* b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

// 16 address bytes; an IPv4-mapped address is kept in its 4-byte form.
void SetIPv6(NativeEndpoint& ep, const uint8_t* b) {
  if (IsMapped(b)) {
    // The 12 bytes after the address stay zero in a new endpoint, which matters because IPAddr
    // compares the whole array.
    ep.IP.len = 4;
    std::memcpy(ep.IP.bytes.data(), b + 12, 4);
  } else {
    ep.IP.len = 16;
    std::memcpy(ep.IP.bytes.data(), b, 16);
  }
}

}  // namespace

// CreateBind tells a missing address family from a real failure by this code, so it must stay
// kEafNoSupport and not the platform's errno value.
Error EafNoSupport() { return Error(kEafNoSupportText, kEafNoSupport); }

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> NativeEndpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  if (IP.len == 4) {
    out.assign(IP.bytes.begin(), IP.bytes.begin() + 4);
  } else if (IP.len == 16 && IsMapped(IP.bytes.data())) {
    out.assign(IP.bytes.begin() + 12, IP.bytes.begin() + 16);
  } else {
    out.assign(IP.bytes.begin(), IP.bytes.begin() + IP.len);
  }
  out.resize(out.size() + 2);
  StoreLE16(out.data() + out.size() - 2, Port);  // port least significant byte first
  return out;
}

// The brackets keep the port apart from the colons of an IPv6 address, as in [fe80::1%eth0]:51820,
// and ParseEndpoint reads this form back.
std::string NativeEndpoint::DstToString() const {
  std::string port = std::to_string(Port);
  if (IP.len == 4) return IP.String() + ":" + port;
  std::string host = IP.String();
  if (!Zone.empty()) host += "%" + Zone;
  return "[" + host + "]:" + port;
}

socklen_t NativeEndpoint::ToSockaddr(sockaddr_storage* ss) const {
  std::memset(ss, 0, sizeof *ss);
  if (IP.len == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(Port);
    std::memcpy(&sa->sin_addr, IP.bytes.data(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(Port);
  std::memcpy(&sa->sin6_addr, IP.bytes.data(), 16);
  // An interface name the system does not know gives index 0, which means no scope.
  if (!Zone.empty()) sa->sin6_scope_id = if_nametoindex(Zone.c_str());
  return sizeof *sa;
}

// A family other than these two yields an endpoint with no address and port 0, not a null pointer.
std::shared_ptr<NativeEndpoint> EndpointFromSockaddr(const sockaddr* sa) {
  auto ep = std::make_shared<NativeEndpoint>();
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ep->IP.len = 4;
    std::memcpy(ep->IP.bytes.data(), &in->sin_addr, 4);
    ep->Port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    SetIPv6(*ep, reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
    char name[IF_NAMESIZE] = {};
    if (ep->IP.len == 16 && in6->sin6_scope_id != 0 && if_indextoname(in6->sin6_scope_id, name) != nullptr)
      ep->Zone = name;
    ep->Port = ntohs(in6->sin6_port);
  }
  return ep;
}

Result<std::shared_ptr<NativeEndpoint>> ParseEndpoint(std::string_view text) {
  std::string_view host, port;
  auto fail = [&](const char* why) { return Error("address " + std::string(text) + ": " + why); };
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("missing port in address");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = text.substr(0, colon);
    // An IPv6 address needs brackets: "::1:80" splits at the last colon into host "::1", which is
    // refused here.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = text.substr(colon + 1);
  }
  auto ep = std::make_shared<NativeEndpoint>();
  std::string h(host);
  size_t pct = h.find('%');
  std::string zone;
  if (pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h.resize(pct);
  }
  uint8_t b[16];
  if (zone.empty() && inet_pton(AF_INET, h.c_str(), b) == 1) {
    ep->IP.len = 4;
    std::memcpy(ep->IP.bytes.data(), b, 4);
  } else if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    SetIPv6(*ep, b);
    if (ep->IP.len == 16) ep->Zone = zone;
  } else {
    return Error("Failed to parse IP address: " + std::string(host));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The digits must fill the whole port text: "80x" stops at the x and is refused, and 65536
  // parses but is out of range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Error("udp/" + std::string(port) + ": unknown port");
  ep->Port = static_cast<uint16_t>(value);
  return ep;
}

}  // namespace qv::conn
