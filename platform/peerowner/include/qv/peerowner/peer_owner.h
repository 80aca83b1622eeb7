// Finds the local account behind a loopback TCP connection by asking the
// kernel (sock_diag) for the one socket whose own end is the caller's address
// and port and whose other end is ours: the exact connection, never a socket
// that merely shares a port with it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "qv/error.h"

namespace qv::peerowner {

// One end of a TCP connection. IPv4-mapped IPv6 addresses are kept as IPv4,
// since the kernel files such a connection under its IPv4 addresses.
struct Endpoint {
  int family = AF_INET;               // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};     // first 4 bytes for AF_INET
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000", "ipv6:[::ffff:127.0.0.1]:5000".
Result<Endpoint> ParsePeer(const std::string& peer);
Result<Endpoint> EndpointOf(const std::string& host, int port);
Endpoint EndpointOf(const sockaddr_storage& sa);
// gRPC's form of the peer text ("ipv4:127.0.0.1:5000").
std::string PeerText(const Endpoint& e);

// Owner of the established TCP socket whose local end is `local` and whose
// remote end is `remote`. A socket in any other state (a closed caller's
// TIME-WAIT entry reports uid 0) or none at all is an error.
Result<uid_t> SocketOwner(const Endpoint& local, const Endpoint& remote);

// Owner of the caller's socket: `peer` is gRPC's peer text, `server_host`
// and `server_port` the listener's address.
Result<uid_t> LoopbackPeerOwner(const std::string& peer, const std::string& server_host, int server_port);

// Account name of a uid; empty when unknown.
std::string UserName(uid_t uid);

// Owner of the console device (SystemPath("/dev/console")); empty when unknown.
std::string ConsoleUser();

}  // namespace qv::peerowner
