// Transport key pairs: two ChaCha20-Poly1305 directions named by the indices
// each side gave them, and the peer's previous/current/next slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "qv/clock.h"
#include "qv/mutex.h"
#include "qv/wireguard/noise.h"
#include "qv/wireguard/replay.h"

namespace qv::wireguard {

class Keypair {
 public:
  std::atomic<uint64_t> sendNonce{0};
  ChaChaPolyAead send;
  ChaChaPolyAead receive;
  replay::ReplayFilter replayFilter;
  bool isInitiator = false;
  Clock::MonoTime created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  // out gets len + 16 bytes (may be plain).
  bool Seal(uint64_t nonce, const uint8_t* plain, size_t len, uint8_t* out) const {
    return send.Seal(nonce, plain, len, out);
  }
  // len includes the tag; out gets len - 16 bytes (may be in).
  bool Open(uint64_t nonce, const uint8_t* in, size_t len, uint8_t* out) const {
    return receive.Open(nonce, in, len, out);
  }
};

using KeypairPtr = std::shared_ptr<Keypair>;

struct Keypairs {
  qv::SharedMutex mutex;
  KeypairPtr current QV_GUARDED_BY(mutex);
  KeypairPtr previous QV_GUARDED_BY(mutex);
  KeypairPtr next QV_GUARDED_BY(mutex);
  // Mirrors next for the lock-free test of ReceivedWithKeypair; written
  // together with next under the write lock.
  std::atomic<Keypair*> nextPtr{nullptr};

  KeypairPtr Current() {
    qv::ReaderLock lock(mutex);
    return current;
  }
  KeypairPtr Previous() {
    qv::ReaderLock lock(mutex);
    return previous;
  }
  KeypairPtr Next() {
    qv::ReaderLock lock(mutex);
    return next;
  }
  void SetNext(KeypairPtr kp) QV_REQUIRES(mutex) {
    nextPtr.store(kp.get());
    next = std::move(kp);
  }
};

}  // namespace qv::wireguard
