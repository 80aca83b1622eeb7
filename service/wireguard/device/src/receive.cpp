// Incoming messages: receive tasks → decryption workers → sequential
// receiver per peer; handshake messages go to the handshake workers.
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "qv/endian.h"
#include "qv/wireguard/keypair.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

namespace {
// Messages a receive task takes from the transport per call (what one
// recvmmsg brought: with UDP GRO a datagram holds up to 64 of them) and
// hands on per peer at once.
constexpr size_t kReceiveBatch = kPathBatch;
// Decrypted packets the sequential receiver writes to the TUN at once (a
// TUN with offloads joins a flow's segments among them): a whole receive
// batch, so that a coalesced datagram is not cut in two.
constexpr size_t kWriteBatch = kPathBatch;
// Packets of unfinished large segments kept for the next write at most
// (the next take has room for at least the rest of a batch).
constexpr size_t kMaxHeld = kWriteBatch / 2;
}  // namespace

void Device::AddToInboundAndDecryptionQueues(Peer& peer, std::span<QueueInboundElement*> elems) {
  // A lone message (nothing queued ahead of it) is opened here: one thread
  // hop less for ping-like traffic.
  if (elems.size() == 1 && queue.decryption.Size() == 0 && peer.queue.inbound->Size() == 0) {
    OpenElement(elems[0]);
    elems[0]->mutex.Unlock();
    if (peer.ReceiveHere(elems[0])) return;
    if (!peer.queue.inbound->Put(elems[0])) PutInboundElement(elems[0]);
    return;
  }
  // A burst holds the receive task back (the socket's buffer takes it) in
  // place of a dropped packet.
  QueueForOwnerThenWorkers(queue.decryption, *peer.queue.inbound, elems,
                           [this](QueueInboundElement* e) { PutInboundElement(e); });
}

bool Device::StartWatchingTUN(conn::Bind& bind, int ipVersion) {
  if (ipVersion != 4 || tunWatch.nudge < 0 || bind.ReceiveFd(ipVersion) < 0 ||
      tun.device->ReadableFds()[0] < 0)
    return false;
  qv::MutexLock l(tunWatch.mu);
  tunWatch.watcher = true;
  return true;
}

void Device::StopWatchingTUN() {
  {
    qv::MutexLock l(tunWatch.mu);
    tunWatch.watcher = false;
  }
  HandTUNBack();
}

// Waits (a second at most) on the socket and the nudge, and on the TUN
// while it is delegated; what the TUN brings is read and sent from here.
void Device::WaitWithTUN(conn::Bind& bind, int ipVersion) {
  int sock = bind.ReceiveFd(ipVersion);
  std::array<int, 2> fds = {-1, -1};
  if (tunWatch.delegated.load()) fds = tun.device->ReadableFds();
  pollfd p[4] = {{tunWatch.nudge, POLLIN, 0}, {sock, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  if (poll(p, 4, 1000) <= 0) return;
  if ((p[0].revents & POLLIN) != 0) {
    uint64_t seen;
    (void)!read(tunWatch.nudge, &seen, sizeof seen);
  }
  if (((p[2].revents | p[3].revents) & POLLIN) == 0 || !tun.reading.TryLock()) return;
  size_t got = ReadTUNHere(kWatchBatch);
  tun.reading.Unlock();
  if (got > 1) HandTUNBack();  // more than an answer: the reader's
}

void Device::RoutineReceiveIncoming(int ipVersion, std::shared_ptr<conn::Bind> bind) {
  std::string name = "Routine: receive incoming IPv" + std::to_string(ipVersion);
  log.Debug(name, "- started");
  MessageBuffer* bufs[kReceiveBatch] = {};
  std::span<uint8_t> spaces[kReceiveBatch];
  conn::Received got[kReceiveBatch];
  QueueInboundElement* elems[kReceiveBatch];
  MessageBuffer* fresh[kReceiveBatch];
  // Elements taken ahead for transport messages: topped up once per batch.
  QueueInboundElement* spare[kReceiveBatch];
  size_t spares = 0;
  bool watching = StartWatchingTUN(*bind, ipVersion);
  for (;;) {
    // The buffers the last batch kept are replaced in one take.
    size_t missing = 0;
    for (MessageBuffer* b : bufs) missing += b == nullptr ? 1 : 0;
    if (GetMessageBuffers(std::span(fresh, missing)) < missing) break;  // closing
    for (size_t i = 0, k = 0; i < kReceiveBatch; ++i) {
      if (bufs[i] == nullptr) bufs[i] = fresh[k++];
      spaces[i] = std::span<uint8_t>(bufs[i]->data(), bufs[i]->size());
    }
    // The watcher waits on its own, so that the TUN can join the wait.
    auto count = watching ? bind->TryReceiveBatch(ipVersion, spaces, got) : bind->ReceiveBatch(ipVersion, spaces, got);
    if (!count.ok()) break;
    if (*count == 0) {
      if (watching) WaitWithTUN(*bind, ipVersion);
      continue;
    }
    if (watching && *count > 1 && tunWatch.delegated.load()) HandTUNBack();  // busy: the TUN is the reader's
    if (spares < *count) {
      size_t more = *count - spares;
      if (GetInboundElements(std::span(spare + spares, more)) < more) break;  // closing
      spares += more;
    }
    // Consecutive messages of one peer go to its queues together. The
    // receiver index of the last transport message and its entry serve the
    // rest of the batch (most of it names the same key pair): one lookup
    // and one reference per batch, not per message.
    PeerPtr peer;
    uint32_t lastIndex = 0;
    IndexTableEntry entry;
    auto now = clock->Mono();
    size_t queued = 0;
    auto handOn = [&] {
      if (queued > 0) AddToInboundAndDecryptionQueues(*peer, std::span(elems, queued));
      queued = 0;
    };
    for (size_t i = 0; i < *count; ++i) {
      size_t n = std::min(got[i].n, bufs[i]->size());
      if (n < kMinMessageSize) continue;
      uint8_t* msg = bufs[i]->data();
      uint32_t type = LoadLE32(msg);
      if (type == kMessageTransportType) {
        uint32_t index = LoadLE32(msg + kMessageTransportOffsetReceiver);
        if (index != lastIndex || !entry.keypair) {
          entry = indexTable.Lookup(index);
          lastIndex = index;
        }
        if (!entry.keypair || !entry.peer) continue;
        if (now - entry.keypair->created > kRejectAfterTime) continue;
        if (!entry.peer->isRunning.Get()) continue;
        QueueInboundElement* elem = spare[--spares];
        elem->packet = msg;
        elem->packetLen = n;
        elem->acceptedLen = 0;
        elem->buffer = bufs[i];
        bufs[i] = nullptr;
        elem->keypair = entry.keypair;
        elem->endpoint = std::move(got[i].endpoint);
        elem->mutex.Lock();
        if (entry.peer != peer) {
          handOn();
          peer = entry.peer;
        }
        elems[queued++] = elem;
        continue;
      }
      size_t want = type == kMessageInitiationType    ? kMessageInitiationSize
                    : type == kMessageResponseType    ? kMessageResponseSize
                    : type == kMessageCookieReplyType ? kMessageCookieReplySize
                                                      : 0;
      if (want == 0) {
        log.Debug("Received message with unknown type");
        continue;
      }
      if (n != want) continue;
      QueueHandshakeElement h;
      h.msgType = type;
      h.packet = std::span<uint8_t>(msg, n);
      h.endpoint = std::move(got[i].endpoint);
      h.buffer = bufs[i];
      // Handshakes beyond the queue are dropped on purpose: under a flood
      // the ones that got in are enough.
      if (queue.handshake.Offer(std::move(h))) bufs[i] = nullptr;
    }
    handOn();
  }
  for (MessageBuffer* b : bufs) {
    if (b != nullptr) PutMessageBuffer(b);
  }
  PutInboundElements(std::span(spare, spares));
  if (watching) StopWatchingTUN();
  log.Debug(name, "- stopped");
}

void Device::OpenElement(QueueInboundElement* elem) {
  if (elem->IsDropped()) return;
  uint8_t* msg = elem->packet;
  elem->counter = LoadLE64(msg + kMessageTransportOffsetCounter);
  uint8_t* content = msg + kMessageTransportOffsetContent;
  size_t ctLen = elem->packetLen - kMessageTransportOffsetContent;
  if (elem->keypair->Open(elem->counter, content, ctLen, content)) {
    elem->packet = content;
    elem->packetLen = ctLen - kAeadTagSize;
  } else {
    elem->Drop();
    PutMessageBuffer(elem->buffer);
    elem->buffer = nullptr;
  }
}

// While the opened packet is at hand: whether it is a TCP segment the TUN
// may join into a larger one with sound checksums, which the sequential
// receiver then need not sum again.
void Device::CheckSegment(QueueInboundElement* elem) {
  if (elem->IsDropped() || elem->packetLen == 0) return;
  const uint8_t* p = elem->packet;
  int version = p[0] >> 4;
  size_t len = 0;  // as the IP header says (padding follows)
  if (version == 4 && elem->packetLen >= 20) len = LoadBE16(p + 2);
  if (version == 6 && elem->packetLen >= 40) len = size_t{LoadBE16(p + 4)} + 40;
  if (len == 0 || len > elem->packetLen) return;
  elem->checksumsValid = tun::SegmentChecksumsValid(std::span<const uint8_t>(p, len));
}

void Device::RoutineDecryption() {
  log.Debug("Routine: decryption worker - started");
  QueueInboundElement* chunk[kWorkerChunk];
  for (;;) {
    size_t n = queue.decryption.TakeMany(std::span(chunk));
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      OpenElement(chunk[i]);
      CheckSegment(chunk[i]);
      WorkerDone(std::span(chunk, n), i);
    }
  }
  log.Debug("Routine: decryption worker - stopped");
}

// Checks a decrypted element and notes what it means for the timers; true
// with the IP packet's length when it goes to the TUN.
bool Peer::AcceptInbound(QueueInboundElement* elem, size_t& len, InboundSeen& seen) {
  Device& d = *device;
  if (elem->IsDropped()) return false;
  if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, kRejectAfterMessages)) return false;
  SetEndpointFromPacket(elem->endpoint);
  if (ReceivedWithKeypair(elem->keypair)) {
    timersHandshakeComplete();
    NotifyNewKeypair();
  }
  seen.authenticated = true;
  if (elem->packetLen == 0) {
    d.log.Debug(String(), "- Receiving keepalive packet");
    return false;
  }
  seen.data = true;
  uint8_t* p = elem->packet;
  len = elem->packetLen;
  int version = p[0] >> 4;
  if (version == 4) {
    if (len < 20) return false;
    size_t total = LoadBE16(p + 2);
    if (total > len || total < 20) return false;
    len = total;
    if (!d.allowedips.RoutesToIPv4(std::span<const uint8_t, 4>(p + 12, 4), this)) {
      d.log.Info("IPv4 packet with disallowed source address from", String());
      return false;
    }
  } else if (version == 6) {
    if (len < 40) return false;
    size_t total = size_t{LoadBE16(p + 4)} + 40;
    if (total > len) return false;
    len = total;
    if (!d.allowedips.RoutesToIPv6(std::span<const uint8_t, 16>(p + 8, 16), this)) {
      d.log.Info(String(), "sent packet with disallowed IPv6 source");
      return false;
    }
  } else {
    d.log.Info("Packet with invalid IP version from", String());
    return false;
  }
  stats.rxBytes.fetch_add(len);
  return true;
}

void Peer::ApplyInboundTimers(const InboundSeen& seen) {
  if (seen.authenticated) {
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (seen.data) timersDataReceived();
}

// A lone opened element goes to the TUN from the receive task itself while
// the sequential receiver sleeps with nothing queued: everything this task
// queued before has then gone to the TUN, so nothing is overtaken, and a
// ping-like packet saves a thread hop each way. What the kernel answered
// within the write then leaves from here as well (TakeAnswersFromTUN).
bool Peer::ReceiveHere(QueueInboundElement* elem) {
  if (!receiving.TryLock()) return false;
  bool here = queue.inbound->ConsumerIdle();
  bool written = false;
  if (here) {
    InboundSeen seen;
    size_t len = 0;
    bool accepted = AcceptInbound(elem, len, seen);
    ApplyInboundTimers(seen);
    uint8_t* base = elem->buffer->data();
    tun::OutPacket out{base, len, static_cast<size_t>(elem->packet - base)};
    qv::Error err;
    if (accepted && !device->tun.device->TryWrite(out, err)) {
      // The TUN would hold this task up (and with it what the socket
      // brings): the sequential receiver writes it, as accepted. The
      // queue was empty, so this waits for nothing.
      elem->acceptedLen = len;
      bool queued = queue.inbound->Put(elem);
      receiving.Unlock();
      if (!queued) device->PutInboundElement(elem);
      return true;
    }
    if (!err.ok()) device->log.Error("Failed to write packet to TUN device:", err);
    written = accepted && err.ok();
    device->PutInboundElement(elem);
  }
  receiving.Unlock();
  if (written) device->TakeAnswersFromTUN();
  return here;
}

void Peer::RoutineSequentialReceiver() {
  device->log.Debug(String(), "- Routine: sequential receiver - started");
  Device& d = *device;
  QueueInboundElement* batch[kWriteBatch];
  // Accepted elements whose packets go to the TUN, in order; the first
  // `held` of them were left over from the last write.
  QueueInboundElement* accepted[kWriteBatch];
  tun::OutPacket out[kWriteBatch];
  std::vector<uint32_t> heldIdx;
  heldIdx.reserve(kWriteBatch);
  size_t held = 0;
  auto write = [&](size_t w, bool more) {
    qv::Error err;
    size_t failed = more ? d.tun.device->WriteBatchHolding(std::span<const tun::OutPacket>(out, w), err, kMaxHeld, heldIdx)
                         : d.tun.device->WriteBatch(std::span<const tun::OutPacket>(out, w), err);
    for (size_t i = 0; i < failed; ++i) d.log.Error("Failed to write packet to TUN device:", err);
    // What was left moves to the front, in order; the rest goes back.
    size_t h = 0, next = 0, done = 0;
    for (size_t i = 0; i < w; ++i) {
      if (more && next < heldIdx.size() && heldIdx[next] == i) {
        out[h] = out[i];
        accepted[h++] = accepted[i];
        ++next;
      } else {
        batch[done++] = accepted[i];
      }
    }
    d.PutInboundElements(std::span(batch, done));
    held = h;
  };
  for (;;) {
    // What is queued goes along, in order.
    size_t n = queue.inbound->TakeMany(std::span(batch, kWriteBatch - held));
    if (n == 0) break;
    qv::MutexLock lock(receiving);
    // Waiting for the last first: workers open a batch in order in
    // chunks, so by then most of the others are open too (one wait, not
    // one per packet).
    for (size_t i = n; i-- > 0;) batch[i]->mutex.Lock();
    size_t w = held, refused = 0;
    InboundSeen seen;
    for (size_t i = 0; i < n; ++i) {
      QueueInboundElement* elem = batch[i];
      size_t len = elem->acceptedLen;  // accepted by a receive task already
      if (len > 0 || AcceptInbound(elem, len, seen)) {
        uint8_t* base = elem->buffer->data();
        out[w] = {base, len, static_cast<size_t>(elem->packet - base), elem->checksumsValid};
        accepted[w++] = elem;
      } else {
        batch[refused++] = elem;  // behind i: its slot is free
      }
    }
    ApplyInboundTimers(seen);
    d.PutInboundElements(std::span(batch, refused));
    // With more already queued (only this task takes from the queue, so
    // the next take returns at once), a large segment still being joined
    // waits for its flow's next packets in place of going out cut short.
    if (w > 0) write(w, queue.inbound->Size() > 0);
  }
  // Stopped: what was held goes with what is still queued.
  d.PutInboundElements(std::span(accepted, held));
  while (auto left = queue.inbound->TryTake()) {
    (*left)->mutex.Lock();
    d.PutInboundElement(*left);
  }
  device->log.Debug(String(), "- Routine: sequential receiver - stopped");
}

}  // namespace qv::wireguard
