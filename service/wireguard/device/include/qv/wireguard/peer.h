// One peer of the protocol device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/wait_group.h"
#include "qv/thread.h"
#include "qv/wireguard/conn.h"
#include "qv/wireguard/cookie.h"
#include "qv/wireguard/device.h"
#include "qv/wireguard/keypair.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/timers.h"
#include "qv/wireguard/work_queue.h"

namespace qv::wireguard {

// Flags raised on a peer's nonce queue.
inline constexpr uint32_t kFlushNonceQueue = 1;
inline constexpr uint32_t kNewKeypairArrived = 2;

// "peer(abcd…wxyz)" from the standard base64 text of the key.
std::string PeerString(const NoisePublicKey& key);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(Device* d);
  ~Peer();

  // The error is a task that could not be started; the peer then stays
  // stopped, with none of its tasks left running.
  qv::Error Start() QV_EXCLUDES(routines.mutex);
  void Stop() QV_EXCLUDES(routines.mutex);
  void ZeroAndFlushAll();
  std::string String() const;
  void SetEndpointFromPacket(const conn::EndpointPtr&) {}  // roaming is off
  qv::Error SendBuffer(std::span<const uint8_t> msg);
  qv::Error SendBuffers(std::span<const std::span<const uint8_t>> msgs);
  bool SendKeepalive();
  void FlushNonceQueue();
  // Wakes the nonce task after a key pair arrived (one slot).
  void NotifyNewKeypair();
  bool IsRunning() const { return isRunning.Get(); }

  // Handshake side.
  qv::Error SendHandshakeInitiation(bool isRetry);
  qv::Error SendHandshakeResponse();
  qv::Error BeginSymmetricSession();
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();
  bool timersActive();
  void timersInit();
  void timersStop();
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();

  // --- state, in the order of the record ---
  AtomicBool isRunning;
  qv::SharedMutex mutex;
  Keypairs keypairs;
  Handshake handshake;
  Device* device = nullptr;
  conn::EndpointPtr endpoint QV_GUARDED_BY(mutex);
  std::atomic<uint16_t> persistentKeepaliveInterval{0};
  struct {
    std::atomic<uint64_t> txBytes{0}, rxBytes{0};
    std::atomic<int64_t> lastHandshakeNano{0}, handshakeDelayNano{0};
  } stats;
  PeerTimers timers;
  struct {
    std::unique_ptr<WorkQueue<QueueOutboundElement*>> nonce, outbound;
    std::unique_ptr<WorkQueue<QueueInboundElement*>> inbound;
  } queue;
  AtomicBool packetInNonceQueueIsAwaitingKey;
  // Held while packets are numbered and queued for sealing, so they reach
  // the sequential sender in the order of their nonces; whoever holds it
  // is the only one taking from the nonce queue (dropping aside).
  qv::Mutex staging;
  // Held while received packets are checked and written to the TUN: by the
  // sequential receiver for each batch, by a receive task for a lone packet
  // it takes there itself (ReceiveHere).
  qv::Mutex receiving;
  struct {
    qv::Mutex mutex;  // serialises Start and Stop
    WaitGroup starting, stopping;
    std::atomic<bool> stop{false};
    std::vector<qv::Thread> threads QV_GUARDED_BY(mutex);
  } routines;
  CookieGenerator cookieGenerator;
  std::atomic<bool> networkIsDown{false};
  std::atomic<bool> connected{false};

 private:
  friend class Device;
  void RoutineNonce();
  void RoutineSequentialSender();
  void SendSealed(std::span<QueueOutboundElement* const> batch);
  void RoutineSequentialReceiver();
  // What a batch of received packets means for the timers: applied once
  // per batch, as each timer call takes the scheduler's lock.
  struct InboundSeen {
    bool authenticated = false;
    bool data = false;
  };
  bool AcceptInbound(QueueInboundElement* elem, size_t& len, InboundSeen& seen);
  void ApplyInboundTimers(const InboundSeen& seen);
  bool ReceiveHere(QueueInboundElement* elem);
  bool WaitForKeypair(std::shared_ptr<Keypair>& kp);
  // The current key pair when packets may be sent on it.
  bool UsableKeypair(std::shared_ptr<Keypair>& kp);
  // Numbers the packets on `kp` and queues them for sealing and sending.
  void SendStaged(const std::shared_ptr<Keypair>& kp, std::span<QueueOutboundElement*> elems) QV_REQUIRES(staging);
  void DropNonceQueue();
  // Ends the peer's tasks: raises stop, closes its queues and joins them.
  void StopRoutines() QV_REQUIRES(routines.mutex);
};

}  // namespace qv::wireguard
