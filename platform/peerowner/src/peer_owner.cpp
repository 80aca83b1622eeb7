/*
 * Turns the two ends of a TCP connection into the uid that owns one of them. Peer texts, host
 * strings and socket addresses all become an Endpoint first, with IPv4-mapped addresses folded to
 * IPv4, so that ends from different sources compare equal. SocketOwner then sends both ends to the
 * kernel through QueryExact and compares the reply with them before it returns the uid. Address
 * and query failures come back as errors, while the name lookups return an empty string.
 */
#include "qv/peerowner/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "qv/console/console.h"

namespace qv::peerowner {
namespace {

bool IsV4Mapped(const uint8_t* a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

Endpoint FromV6(const uint8_t* a, uint16_t port) {
  Endpoint e;
  e.port = port;
  if (IsV4Mapped(a)) {
    std::memcpy(e.addr.data(), a + 12, 4);
  } else {
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), a, 16);
  }
  return e;
}

Result<Endpoint> ParseHost(std::string host, uint16_t port) {
  Endpoint e;
  e.port = port;
  // inet_pton takes numeric addresses only, so a host name ends in the error below and no name
  // lookup is made.
  if (::inet_pton(AF_INET, host.c_str(), e.addr.data()) == 1) return e;
  uint8_t a6[16];
  if (::inet_pton(AF_INET6, host.c_str(), a6) == 1) return FromV6(a6, port);
  return Error::New("bad address " + host);
}

// The kernel answers an exact lookup with the socket's own record; its
// wire form keeps the addresses as four 32-bit words in network order.
void PutAddr(const Endpoint& e, __be32 out[4]) {
  // An IPv4 address fills only the first word; the other three must go out as zero.
  std::memset(out, 0, 16);
  std::memcpy(out, e.addr.data(), e.family == AF_INET ? 4 : 16);
}

// Folds mapped addresses just as the parsers do, so that SocketOwner can compare the result with
// ==.
Endpoint GetAddr(int family, const __be32 in[4], __be16 port) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);
  if (family == AF_INET6) return FromV6(bytes, ntohs(port));
  Endpoint e;
  std::memcpy(e.addr.data(), bytes, 4);
  e.port = ntohs(port);
  return e;
}

// One request, one answer, on a private netlink socket.
Result<inet_diag_msg> QueryExact(const Endpoint& local, const Endpoint& remote) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up a single socket instead of listing many.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state: TCP_ESTABLISHED is 1, so this is 2. SocketOwner still checks the
  // state in the reply.
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  PutAddr(local, msg.req.id.idiag_src);
  PutAddr(remote, msg.req.id.idiag_dst);
  // No cookie is known in advance, so the socket is matched by its addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return ErrnoError("sock_diag socket", errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return ErrnoError("sock_diag send", err);
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return ErrnoError("sock_diag recv", err);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return Error::New("sock_diag: short answer");
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::New("sock_diag: short error");
    int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    // The kernel sends a negated errno: -2 becomes 2, ENOENT. A zero is a bare acknowledgement
    // without a socket record, so it is reported as not found rather than as success.
    return ErrnoError("sock_diag", code == 0 ? ENOENT : code);
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return Error::New("sock_diag: unexpected answer");
  inet_diag_msg out;
  std::memcpy(&out, NLMSG_DATA(h), sizeof out);
  return out;
}

}  // namespace

Result<Endpoint> ParsePeer(const std::string& peer) {
  std::string rest;
  if (peer.rfind("ipv4:", 0) == 0 || peer.rfind("ipv6:", 0) == 0) {
    rest = peer.substr(5);
  } else {
    return Error::New("not an IP peer: " + peer);
  }
  // The last colon is the separator, as IPv6 hosts contain colons too: "[::1]:5000" splits into
  // "[::1]" and "5000".
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return Error::New("peer has no port: " + peer);
  std::string host = rest.substr(0, colon), port_text = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "1x", and the range check must precede the cast to
  // 16 bits, where 65536 would turn into port 0.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return Error::New("peer has no port: " + peer);
  auto e = ParseHost(host, static_cast<uint16_t>(port));
  if (!e.ok()) return e.error().Wrap("peer " + peer);
  return e;
}

Result<Endpoint> EndpointOf(const std::string& host, int port) {
  if (port < 0 || port > 65535) return Error::New("bad port " + std::to_string(port));
  return ParseHost(host, static_cast<uint16_t>(port));
}

Endpoint EndpointOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    return FromV6(s6.sin6_addr.s6_addr, ntohs(s6.sin6_port));
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
  Endpoint e;
  std::memcpy(e.addr.data(), &s4.sin_addr, 4);
  e.port = ntohs(s4.sin_port);
  return e;
}

std::string PeerText(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(e.family, e.addr.data(), buf, sizeof buf);
  if (e.family == AF_INET6) return "ipv6:[" + std::string(buf) + "]:" + std::to_string(e.port);
  return "ipv4:" + std::string(buf) + ":" + std::to_string(e.port);
}

Result<uid_t> SocketOwner(const Endpoint& local, const Endpoint& remote) {
  // The request has a single family field, taken from local, so both ends must share it.
  if (local.family != remote.family) return Error::New("mixed address families");
  auto msg = QueryExact(local, remote);
  if (!msg.ok()) return msg.error().Wrap("owner of " + PeerText(local));
  // The kernel falls back to a listener when no connection matches; only the
  // exact established connection counts.
  Endpoint src = GetAddr(msg->idiag_family, msg->id.idiag_src, msg->id.idiag_sport);
  Endpoint dst = GetAddr(msg->idiag_family, msg->id.idiag_dst, msg->id.idiag_dport);
  if (msg->idiag_state != TCP_ESTABLISHED || !(src == local) || !(dst == remote))
    return Error::New("owner of " + PeerText(local) + ": no established connection");
  return static_cast<uid_t>(msg->idiag_uid);
}

// The caller's end is passed as local. For a caller on port 5000 and a server on 8080, the lookup
// is for the socket going from 5000 to 8080; swapped, it would name the owner of the server's end.
Result<uid_t> LoopbackPeerOwner(const std::string& peer, const std::string& server_host, int server_port) {
  auto caller = ParsePeer(peer);
  if (!caller.ok()) return caller.error();
  auto server = EndpointOf(server_host, server_port);
  if (!server.ok()) return server.error();
  return SocketOwner(*caller, *server);
}

std::string UserName(uid_t uid) {
  passwd pw{};
  passwd* out = nullptr;
  char buf[4096];
  // An unknown uid returns 0 but leaves out null, so both are tested. An entry too large for buf
  // also gives an empty name.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return {};
  return out->pw_name;
}

std::string ConsoleUser() {
  auto owner = console::Owner();
  return owner.ok() ? *owner : std::string();
}

}  // namespace qv::peerowner
