// Finds the local account behind a loopback TCP connection, as identd does:
// the kernel's socket table lists each socket with its owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "qv/error.h"

namespace qv::server {

// `peer` is gRPC's peer text ("ipv4:127.0.0.1:54321" or "ipv6:[::1]:54321");
// `server_port` the port the call arrived on.
Result<uid_t> LoopbackPeerOwner(const std::string& peer, int server_port);

// Parses one socket table (the text of /proc/net/tcp or tcp6) for the
// connection from `peer_port` to `server_port`.
std::optional<uid_t> FindSocketOwner(const std::string& table, int peer_port, int server_port);

// Account name of a uid; empty when unknown.
std::string UserName(uid_t uid);

// Owner of the console device (SystemPath("/dev/console")); empty when unknown.
std::string ConsoleUser();

}  // namespace qv::server
