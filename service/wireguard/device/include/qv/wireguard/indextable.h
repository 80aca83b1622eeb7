// The device's map from every live 32-bit index (of a handshake in progress
// or of a key pair) to its peer.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "qv/error.h"
#include "qv/mutex.h"

namespace qv::wireguard {

class Peer;
class Keypair;
struct Handshake;

// Names either a handshake or a key pair, never both; all empty when absent.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;  // owned by peer
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  void Init();
  // A fresh random index entered as {peer, handshake}; fails only when the
  // random source does.
  Result<uint32_t> NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake);
  // The entry of index now names the key pair; an absent index is left absent.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void Delete(uint32_t index);
  IndexTableEntry Lookup(uint32_t index) const;
  size_t Size() const;

 private:
  mutable qv::SharedMutex mutex_;
  std::unordered_map<uint32_t, IndexTableEntry> table_ QV_GUARDED_BY(mutex_);
};

// Four bytes of the cryptographic random source, little-endian.
Result<uint32_t> randUint32();

}  // namespace qv::wireguard
