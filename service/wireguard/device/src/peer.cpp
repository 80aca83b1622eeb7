// Peer lifecycle, its text form and sending through the device's transport.
#include "qv/wireguard/peer.h"

#include <openssl/evp.h>

namespace qv::wireguard {

Peer::Peer(Device* d) : device(d) {
  queue.nonce = std::make_unique<WorkQueue<QueueOutboundElement*>>(kQueueSize);
  queue.outbound = std::make_unique<WorkQueue<QueueOutboundElement*>>(kQueueSize);
  queue.inbound = std::make_unique<WorkQueue<QueueInboundElement*>>(kQueueSize);
  // Queues begin closed, as StopRoutines leaves them, so Start reopens them alike on the first run
  // and on later ones.
  queue.nonce->Close();
  queue.outbound->Close();
  queue.inbound->Close();
}

Peer::~Peer() {
  Stop();
  routines.threads.clear();
}

// Takes the handshake mutex for reading, so a task that holds that mutex exclusively must not call
// it.
std::string Peer::String() const {
  NoisePublicKey key;
  {
    qv::ReaderLock lock(const_cast<Handshake&>(handshake).mutex);
    key = handshake.remoteStatic;
  }
  return PeerString(key);
}

std::string PeerString(const NoisePublicKey& key) {
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, key.data(), static_cast<int>(key.size()));
  // A 32-byte key gives 44 characters, the last one '=' padding. The text keeps characters 0 to 3
  // and 39 to 42, which leaves the padding out.
  if (n != 44) return "peer(invalid)";
  std::string text(reinterpret_cast<char*>(b64), 44);
  return "peer(" + text.substr(0, 4) + "\u2026" + text.substr(39, 4) + ")";
}

qv::Error Peer::Start() {
  if (device->isClosed.Get()) return {};
  qv::MutexLock lock(routines.mutex);
  if (isRunning.Get()) return {};
  device->log.Debug(String(), "- Starting...");
  routines.starting.Wait();
  routines.stopping.Wait();
  routines.threads.clear();
  routines.stop.store(false);
  queue.nonce->Reopen();
  queue.outbound->Reopen();
  queue.inbound->Reopen();
  timersInit();
  {
    qv::MutexLock hs(handshake.mutex);
    handshake.lastSentHandshake = device->clock->Mono() - std::chrono::seconds(3);
  }
  struct Routine {
    const char* name;
    void (Peer::*body)();
  };
  for (Routine r : {Routine{"wg-nonce", &Peer::RoutineNonce}, Routine{"wg-seq-send", &Peer::RoutineSequentialSender},
                    Routine{"wg-seq-recv", &Peer::RoutineSequentialReceiver}}) {
    auto started = StartCountedTask(r.name, routines.starting, routines.stopping, [this, body = r.body] {
      (this->*body)();
    });
    if (!started.ok()) {
      routines.starting.Wait();
      StopRoutines();
      return started.error();
    }
    routines.threads.push_back(std::move(*started));
  }
  routines.starting.Wait();
  isRunning.Set(true);
  return {};
}

void Peer::StopRoutines() {
  // Set before the queues close, so that a routine woken by the closing can already see it.
  routines.stop.store(true);
  queue.nonce->Close();
  queue.outbound->Close();
  queue.inbound->Close();
  routines.stopping.Wait();
  routines.threads.clear();
}

void Peer::Stop() {
  // Only the caller that flips the flag does the stopping; a concurrent second caller returns at
  // once, perhaps before the routines have ended.
  if (!isRunning.Swap(false)) return;
  routines.starting.Wait();
  qv::MutexLock lock(routines.mutex);
  device->log.Debug(String(), "- Stopping...");
  timersStop();
  StopRoutines();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    // The two locks are taken one after the other, not nested: BeginSymmetricSession takes the
    // handshake lock first, and nesting them the other way round here could deadlock.
    qv::MutexLock lock(keypairs.mutex);
    for (KeypairPtr* slot : {&keypairs.previous, &keypairs.current, &keypairs.next}) {
      // A table entry holds a shared reference to the peer, so one left behind would keep the peer
      // alive.
      if (*slot) device->indexTable.Delete((*slot)->localIndex);
      slot->reset();
    }
    // The reset above cleared the slot but not nextPtr, which ReceivedWithKeypair reads before
    // taking the lock.
    keypairs.SetNext(nullptr);
  }
  {
    qv::MutexLock lock(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
  }
  FlushNonceQueue();
}

void Peer::FlushNonceQueue() { queue.nonce->Raise(kFlushNonceQueue); }

void Peer::NotifyNewKeypair() { queue.nonce->Raise(kNewKeypairArrived); }

qv::Error Peer::SendBuffer(std::span<const uint8_t> msg) {
  std::span<const uint8_t> one[1] = {msg};
  return SendBuffers(one);
}

qv::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> msgs) {
  std::shared_ptr<conn::Bind> bind;
  {
    qv::ReaderLock lock(device->net.mutex);
    // Copied under the lock and used after it, so a slow send does not block a change of bind, and
    // the reference keeps this one alive meanwhile.
    bind = device->net.bind;
  }
  if (!bind) return qv::Error("no bind");
  conn::EndpointPtr ep;
  {
    qv::ReaderLock lock(mutex);
    ep = endpoint;
  }
  if (!ep) return qv::Error("no known endpoint for peer");
  if (msgs.size() == 1) return bind->Send(msgs[0], ep);
  return bind->SendBatch(msgs, ep);
}

bool Peer::SendKeepalive() {
  // A packet already waiting serves the same purpose, so no keepalive is added to it.
  if (queue.nonce->Size() != 0 || packetInNonceQueueIsAwaitingKey.Get() || !isRunning.Get()) return false;
  QueueOutboundElement* elem = device->NewOutboundElement();
  if (elem == nullptr) return false;
  elem->packet = elem->buffer->data() + kMessageTransportOffsetContent;
  elem->packetLen = 0;
  // The queue owns the element only if the offer succeeds; otherwise it must be given back here.
  if (!queue.nonce->Offer(elem)) {
    device->PutOutboundElement(elem);
    return false;
  }
  device->log.Debug(String(), "- Sending keepalive packet");
  return true;
}

}  // namespace qv::wireguard
