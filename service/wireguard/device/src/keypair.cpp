// Turning a finished handshake into a key pair, rotating the peer's slots and
// announcing the new key pair to the device's owner.
#include "qv/wireguard/keypair.h"

#include <mutex>

#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& kp) {
  if (kp) indexTable.Delete(kp->localIndex);
}

namespace {

// Keys of the finished handshake; false in any state but 3 and 4.
bool DeriveKeys(Handshake& hs, Hash32& sendKey, Hash32& recvKey, bool& isInitiator) QV_REQUIRES(hs.mutex) {
  if (hs.state == kHandshakeResponseConsumed) {
    KDF2(sendKey, recvKey, hs.chainKey, {});
    isInitiator = true;
  } else if (hs.state == kHandshakeResponseCreated) {
    KDF2(recvKey, sendKey, hs.chainKey, {});
    isInitiator = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Error Peer::BeginSymmetricSession() {
  auto self = shared_from_this();
  {
    qv::MutexLock hsLock(handshake.mutex);
    Hash32 sendKey, recvKey;
    bool isInitiator = false;
    if (!DeriveKeys(handshake, sendKey, recvKey, isInitiator)) return Error("invalid state for keypair derivation");

    setZero(handshake.chainKey);
    setZero(handshake.hash);
    setZero(handshake.localEphemeral);
    handshake.state = kHandshakeZeroed;

    auto kp = std::make_shared<Keypair>();
    kp->send.SetKey(sendKey);
    kp->receive.SetKey(recvKey);
    setZero(sendKey);
    setZero(recvKey);
    kp->created = device->clock->Mono();
    kp->replayFilter.Init();
    kp->isInitiator = isInitiator;
    kp->localIndex = handshake.localIndex;
    kp->remoteIndex = handshake.remoteIndex;

    device->indexTable.SwapIndexForKeypair(handshake.localIndex, kp);
    handshake.localIndex = 0;

    qv::MutexLock kpLock(keypairs.mutex);
    if (isInitiator) {
      if (keypairs.next) {
        auto oldNext = keypairs.next;
        keypairs.SetNext(nullptr);
        device->DeleteKeypair(keypairs.previous);
        device->DeleteKeypair(keypairs.current);
        keypairs.previous = oldNext;
      } else {
        device->DeleteKeypair(keypairs.previous);
        keypairs.previous = keypairs.current;
      }
      keypairs.current = kp;
    } else {
      device->DeleteKeypair(keypairs.next);
      keypairs.SetNext(kp);
      device->DeleteKeypair(keypairs.previous);
      keypairs.previous = nullptr;
    }
  }
  // Raised after both locks are released: a listener that touches this
  // peer's handshake or key pairs (or waits for a task that does, such as
  // closing the tunnel) must not deadlock the deriving task.
  device->RaiseEvent(kHandshakeComplete, std::any(self));
  return Error();
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  if (!kp || keypairs.nextPtr.load() != kp.get()) return false;
  qv::MutexLock lock(keypairs.mutex);
  if (keypairs.next != kp) return false;
  device->DeleteKeypair(keypairs.previous);
  keypairs.previous = keypairs.current;
  keypairs.current = keypairs.next;
  keypairs.SetNext(nullptr);
  return true;
}

}  // namespace qv::wireguard
