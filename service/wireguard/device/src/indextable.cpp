/*
 * Maps random 32-bit indices to a peer and either its running handshake or its key pair. An index
 * is created for a handshake, passes to the key pair derived from it and lives until deleted. One
 * reader-writer lock guards the table.
 */
#include "qv/wireguard/indextable.h"

#include <mutex>

#include "qv/wireguard/noise.h"
#include "qv/wireguard/wire_format.h"

namespace qv::wireguard {

Result<uint32_t> randUint32() {
  uint8_t b[4];
  if (auto err = RandomBytes(b); !err.ok()) return err;
  return LoadLE32(b);
}

void IndexTable::Init() {
  qv::MutexLock lock(mutex_);
  table_.clear();
}

Result<uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake) {
  for (;;) {
    auto index = randUint32();
    if (!index.ok()) return index.error();
    {
      qv::ReaderLock lock(mutex_);
      if (table_.contains(*index)) continue;
    }
    qv::MutexLock lock(mutex_);
    // Checked again because the lock was released in between and another task may have taken the
    // same index. The peer is moved only past this point, so a retry still has it.
    if (table_.contains(*index)) continue;
    table_.emplace(*index, IndexTableEntry{std::move(peer), handshake, nullptr});
    return *index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  qv::MutexLock lock(mutex_);
  auto it = table_.find(index);
  // An index deleted in the meantime is not brought back.
  if (it == table_.end()) return;
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

void IndexTable::Delete(uint32_t index) {
  qv::MutexLock lock(mutex_);
  table_.erase(index);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  qv::ReaderLock lock(mutex_);
  auto it = table_.find(index);
  return it == table_.end() ? IndexTableEntry{} : it->second;
}

size_t IndexTable::Size() const {
  qv::ReaderLock lock(mutex_);
  return table_.size();
}

}  // namespace qv::wireguard
