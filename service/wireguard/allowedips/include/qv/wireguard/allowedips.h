// Routing table of the protocol device: IPv4 and IPv6 prefixes to peers,
// longest-prefix match, one peer per prefix (a path-compressed binary trie).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

namespace qv::wireguard {
class Peer;
}

namespace qv::allowedips {

using PeerPtr = std::shared_ptr<wireguard::Peer>;

struct Network {
  std::vector<uint8_t> ip;    // masked to the prefix
  std::vector<uint8_t> mask;  // cidr one-bits over the address length
};

struct TrieEntry;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // 4 or 16 address bytes; other lengths are a programming error (aborts).
  void Insert(std::span<const uint8_t> ip, unsigned cidr, const PeerPtr& peer);
  PeerPtr LookupIPv4(std::span<const uint8_t, 4> ip) const;
  PeerPtr LookupIPv6(std::span<const uint8_t, 16> ip) const;
  // Whether `ip` routes to `peer` (no reference to it is taken: the check
  // for every received packet's source stays off the peer's shared count).
  bool RoutesToIPv4(std::span<const uint8_t, 4> ip, const wireguard::Peer* peer) const;
  bool RoutesToIPv6(std::span<const uint8_t, 16> ip, const wireguard::Peer* peer) const;
  void RemoveByPeer(const wireguard::Peer* peer);
  std::vector<Network> EntriesForPeer(const wireguard::Peer* peer) const;
  void Reset();

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<TrieEntry> ipv4_, ipv6_;
};

// Leading equal bits of two addresses of 4 or 16 bytes.
unsigned CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace qv::allowedips
