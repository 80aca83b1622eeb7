#include "qv/wireguard/allowedips.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv/endian.h"

namespace qv::allowedips {

struct TrieEntry {
  unsigned cidr = 0;
  std::unique_ptr<TrieEntry> child[2];
  std::vector<uint8_t> bits;
  PeerPtr peer;
  unsigned bitAtByte = 0;
  unsigned bitAtShift = 0;
};

namespace {

[[noreturn]] void Fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

unsigned Leading(uint64_t x, unsigned width) {
  if (x == 0) return width;
  return static_cast<unsigned>(std::countl_zero(x)) - (64 - width);
}

std::unique_ptr<TrieEntry> NewNode(std::span<const uint8_t> ip, unsigned cidr, const PeerPtr& peer) {
  auto n = std::make_unique<TrieEntry>();
  n->bits.assign(ip.begin(), ip.end());
  n->cidr = cidr;
  n->peer = peer;
  n->bitAtByte = cidr / 8;
  n->bitAtShift = 7 - (cidr % 8);
  return n;
}

// The bit after node's prefix, taken from ip.
unsigned Choose(const TrieEntry& node, std::span<const uint8_t> ip) {
  return (ip[node.bitAtByte] >> node.bitAtShift) & 1;
}

std::unique_ptr<TrieEntry> Insert(std::unique_ptr<TrieEntry> node, std::span<const uint8_t> ip, unsigned cidr,
                                  const PeerPtr& peer) {
  if (!node) return NewNode(ip, cidr, peer);
  unsigned c = CommonBits(node->bits, ip);
  if (node->cidr <= cidr && c >= node->cidr) {
    if (node->cidr == cidr) {
      node->peer = peer;
      return node;
    }
    unsigned bit = Choose(*node, ip);
    node->child[bit] = Insert(std::move(node->child[bit]), ip, cidr, peer);
    return node;
  }
  auto fresh = NewNode(ip, cidr, peer);
  unsigned m = std::min(cidr, c);
  if (m == cidr) {
    unsigned bit = Choose(*fresh, node->bits);
    fresh->child[bit] = std::move(node);
    return fresh;
  }
  auto branch = NewNode(ip, m, nullptr);
  unsigned bit = Choose(*branch, ip);
  branch->child[bit] = std::move(fresh);
  branch->child[bit ^ 1] = std::move(node);
  return branch;
}

// The longest match's entry (its peer is copied once, by the caller).
const PeerPtr* Lookup(const TrieEntry* node, std::span<const uint8_t> ip) {
  const PeerPtr* found = nullptr;
  while (node != nullptr && CommonBits(node->bits, ip) >= node->cidr) {
    if (node->peer) found = &node->peer;
    if (node->bitAtByte == ip.size()) break;
    node = node->child[Choose(*node, ip)].get();
  }
  return found;
}

std::unique_ptr<TrieEntry> RemoveByPeer(std::unique_ptr<TrieEntry> node, const wireguard::Peer* peer) {
  if (!node) return nullptr;
  node->child[0] = RemoveByPeer(std::move(node->child[0]), peer);
  node->child[1] = RemoveByPeer(std::move(node->child[1]), peer);
  if (node->peer.get() != peer) return node;
  node->peer.reset();
  if (!node->child[0] && !node->child[1]) return nullptr;
  if (!node->child[0]) return std::move(node->child[1]);
  if (!node->child[1]) return std::move(node->child[0]);
  return node;
}

void Entries(const TrieEntry* node, const wireguard::Peer* peer, std::vector<Network>& out) {
  if (node == nullptr) return;
  if (node->peer.get() == peer && peer != nullptr) {
    Network n;
    n.ip = node->bits;
    n.mask.assign(node->bits.size(), 0);
    for (unsigned i = 0; i < node->cidr; ++i) n.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    for (size_t i = 0; i < n.ip.size(); ++i) n.ip[i] &= n.mask[i];
    out.push_back(std::move(n));
  }
  Entries(node->child[0].get(), peer, out);
  Entries(node->child[1].get(), peer, out);
}

}  // namespace

unsigned CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() == 4 && b.size() == 4) {
    uint32_t x = LoadBE32(a.data()) ^ LoadBE32(b.data());
    return Leading(x, 32);
  }
  if (a.size() == 16 && b.size() == 16) {
    uint64_t hi = LoadBE64(a.data()) ^ LoadBE64(b.data());
    if (hi != 0) return Leading(hi, 64);
    return 64 + Leading(LoadBE64(a.data() + 8) ^ LoadBE64(b.data() + 8), 64);
  }
  Fatal("Wrong size bit string");
}

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(std::span<const uint8_t> ip, unsigned cidr, const PeerPtr& peer) {
  std::unique_lock lock(mutex_);
  unsigned limit = static_cast<unsigned>(ip.size()) * 8;
  if (cidr > limit) cidr = limit;
  if (ip.size() == 4) {
    ipv4_ = allowedips::Insert(std::move(ipv4_), ip, cidr, peer);
  } else if (ip.size() == 16) {
    ipv6_ = allowedips::Insert(std::move(ipv6_), ip, cidr, peer);
  } else {
    Fatal("inserting unknown address type");
  }
}

PeerPtr AllowedIPs::LookupIPv4(std::span<const uint8_t, 4> ip) const {
  std::shared_lock lock(mutex_);
  const PeerPtr* found = Lookup(ipv4_.get(), ip);
  return found != nullptr ? *found : nullptr;
}

PeerPtr AllowedIPs::LookupIPv6(std::span<const uint8_t, 16> ip) const {
  std::shared_lock lock(mutex_);
  const PeerPtr* found = Lookup(ipv6_.get(), ip);
  return found != nullptr ? *found : nullptr;
}

bool AllowedIPs::RoutesToIPv4(std::span<const uint8_t, 4> ip, const wireguard::Peer* peer) const {
  std::shared_lock lock(mutex_);
  const PeerPtr* found = Lookup(ipv4_.get(), ip);
  return found != nullptr && found->get() == peer;
}

bool AllowedIPs::RoutesToIPv6(std::span<const uint8_t, 16> ip, const wireguard::Peer* peer) const {
  std::shared_lock lock(mutex_);
  const PeerPtr* found = Lookup(ipv6_.get(), ip);
  return found != nullptr && found->get() == peer;
}

void AllowedIPs::RemoveByPeer(const wireguard::Peer* peer) {
  std::unique_lock lock(mutex_);
  ipv4_ = allowedips::RemoveByPeer(std::move(ipv4_), peer);
  ipv6_ = allowedips::RemoveByPeer(std::move(ipv6_), peer);
}

std::vector<Network> AllowedIPs::EntriesForPeer(const wireguard::Peer* peer) const {
  std::shared_lock lock(mutex_);
  std::vector<Network> out;
  Entries(ipv4_.get(), peer, out);
  Entries(ipv6_.get(), peer, out);
  return out;
}

void AllowedIPs::Reset() {
  std::unique_lock lock(mutex_);
  ipv4_.reset();
  ipv6_.reset();
}

}  // namespace qv::allowedips
