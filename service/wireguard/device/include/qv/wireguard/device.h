// The protocol device: one running tunnel joining a TUN device to a
// transport and carrying packets for its peers.
//
// Locks, outermost first; a lock is only taken while holding ones above it:
//   0. Device::tun.reading           reading the TUN and staging what was
//                                    read, so that packets leave in the
//                                    order read; held by the TUN reader (not
//                                    while it waits) and, trying only, by a
//                                    receive task taking the kernel's answer
//      Peer::staging                 numbering a peer's outgoing packets and
//                                    queueing them in that order; taken by
//                                    the TUN reader and the nonce task only
//      Peer::receiving               checking received packets and writing
//                                    them to the TUN; taken by the
//                                    sequential receiver and (trying only)
//                                    the receive tasks
//   1. Device::state.mutex           the up/down state; held while the
//                                    transport is rebound and peers start/stop
//   2. Device::net.mutex             the transport: bind, port, fwmark
//   3. Device::staticIdentity.mutex  the device's own key pair
//   4. Device::peers.mutex           the peer table (keyMap)
//   5. Peer::routines.mutex          starting and stopping a peer's tasks
//                                    (routines.threads)
//      a peer timer's running lock    held by its expiry (timer.h)
//   6. Peer::handshake.mutex         the peer's handshake record
//   7. Peer::keypairs.mutex          previous/current/next key pairs
//   8. IndexTable, CookieChecker, CookieGenerator, Peer::mutex (endpoint),
//      the timer scheduler's lock (its heap and timers' fields), each
//      WorkQueue's and Pool's lock (their ring, flags and free list;
//      work_queue.h), Device::closeMu_ (closeDone_), Device::dnsProxy.mutex:
//      Device::tunWatch.mu: leaves, held only for their own fields.
// A peer is stopped only after the peer table's lock is released, and a timer
// expiry that takes device locks first calls Timer::ReleaseRunning, so
// stopping a peer never waits on an expiry that waits on its caller's locks.
// Every timer expiry of the device runs on one thread (timer.h).
// Packet elements carry their own ElementLock (held from queueing to
// sealing/opening) and take no other lock while it is held. On the send
// path a full queue makes its producer wait (TUN reader ← nonce task; the
// one of them holding Peer::staging ← sequential sender / encryption
// workers), never the other way round, so the waits cannot form a cycle;
// only a peer awaiting a key drops its oldest packet. The receive path
// likewise: receive task ← sequential receiver / decryption workers, who
// wait only on the element lock and the TUN. An element goes to its owner's
// queue and then to its workers' queue (QueueForOwnerThenWorkers): an owner
// waiting on an element waits for a worker, or for a producer that waits
// only on the workers. A worker takes its owner's queue lock (a leaf) to
// wake it before it releases the element. The compiler checks what each
// lock guards (thread-safety annotations, clang build).
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "qv/clock.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/thread.h"
#include "qv/wait_group.h"
#include "qv/wireguard/allowedips.h"
#include "qv/wireguard/conn.h"
#include "qv/wireguard/cookie.h"
#include "qv/wireguard/dns_proxy.h"
#include "qv/wireguard/events.h"
#include "qv/wireguard/indextable.h"
#include "qv/wireguard/noise_types.h"
#include "qv/wireguard/ratelimiter.h"
#include "qv/wireguard/timer.h"
#include "qv/wireguard/tun.h"
#include "qv/wireguard/wire_format.h"
#include "qv/wireguard/work_queue.h"

namespace qv::wireguard {

class Peer;
class Keypair;
struct MessageInitiation;
struct MessageResponse;
using PeerPtr = std::shared_ptr<Peer>;

inline constexpr size_t kQueueSize = 1024;
inline constexpr size_t kMaxPeers = 65536;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - 16;  // 2^64 - 17
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr int kDefaultMTU = 1420;
// Free-list ceiling: room for the four queues a buffer can wait in (nonce,
// outbound, inbound, handshake) to be full at once, plus the tasks' own.
// Buffers are mapped lazily, so only the bytes packets touched cost memory.
inline constexpr size_t kPoolLimit = 4 * kQueueSize + 256;
// Packets an encryption or decryption worker takes per wake-up: a whole
// batch, as a read or a receive call brought it (one wake-up per batch;
// batches in flight at once keep the workers busy side by side).
inline constexpr size_t kWorkerChunk = 128;
// Packets that move between stages at once: what one read of the TUN (a
// large segment split) or one receive call (coalesced datagrams) brought.
inline constexpr size_t kPathBatch = 128;
// Packets a receive task reads from the TUN at once (tunWatch, answers).
inline constexpr size_t kWatchBatch = 8;

struct AtomicBool {
  std::atomic<int32_t> flag{0};
  bool Get() const { return flag.load() == 1; }
  void Set(bool v) { flag.store(v ? 1 : 0); }
  bool Swap(bool v) { return flag.exchange(v ? 1 : 0) == 1; }
};

// Where the device's lines go; one line per call, with its line end.
using LogSink = std::function<void(std::string_view)>;
// Writes into the service log.
LogSink DefaultLogSink();

std::string LogTime();  // "2026/12/17 10:11:12.123456" in local time

class Logger {
 public:
  Logger() = default;
  Logger(LogSink sink, int level, std::string prefix);

  template <class... A>
  void Debug(const A&... items) const { Emit(debug_, items...); }
  template <class... A>
  void Info(const A&... items) const { Emit(info_, items...); }
  template <class... A>
  void Error(const A&... items) const { Emit(error_, items...); }

 private:
  template <class... A>
  void Emit(const std::string& prefix, const A&... items) const {
    if (prefix.empty() || !sink_) return;
    std::string line = prefix + LogTime() + " ";
    bool first = true;
    ((Append(line, items, first)), ...);
    line += '\n';
    sink_(line);
  }
  static void Append(std::string& line, std::string_view s, bool& first) {
    if (!first) line += ' ';
    line += s;
    first = false;
  }
  static void Append(std::string& line, const qv::Error& e, bool& first) { Append(line, e.Text(), first); }
  template <class N>
    requires std::is_arithmetic_v<N>
  static void Append(std::string& line, N n, bool& first) {
    Append(line, std::to_string(n), first);
  }

  LogSink sink_;
  std::string debug_, info_, error_;  // empty = level off
};

// level 0 silent, 1 errors, 2 + information, 3 everything; prefix e.g. "(utun3) ".
Logger NewLogger(LogSink sink, int level, const std::string& prefix);

using MessageBuffer = std::array<uint8_t, kMaxMessageSize>;

struct QueueInboundElement {
  std::atomic<int32_t> dropped{0};
  ElementLock mutex;
  MessageBuffer* buffer = nullptr;
  uint8_t* packet = nullptr;
  size_t packetLen = 0;
  uint64_t counter = 0;
  size_t acceptedLen = 0;  // > 0: checked already, these bytes go to the TUN
  bool checksumsValid = false;  // its worker found a joinable TCP segment sound
  std::shared_ptr<Keypair> keypair;
  conn::EndpointPtr endpoint;
  WorkQueue<QueueInboundElement*>* owner = nullptr;  // the queue it waits in for its turn
  void Drop() { dropped.store(1); }
  bool IsDropped() const { return dropped.load() == 1; }
};

struct QueueOutboundElement {
  std::atomic<int32_t> dropped{0};
  ElementLock mutex;
  MessageBuffer* buffer = nullptr;
  uint8_t* packet = nullptr;  // inside buffer, from offset 16 before sealing
  size_t packetLen = 0;
  uint64_t nonce = 0;
  tun::PartialChecksum checksum;  // what the TUN left for the worker to complete
  std::shared_ptr<Keypair> keypair;
  Peer* peer = nullptr;
  WorkQueue<QueueOutboundElement*>* owner = nullptr;  // the queue it waits in for its turn
  void Drop() { dropped.store(1); }
  bool IsDropped() const { return dropped.load() == 1; }
};

// One peer as the statistics see it.
struct PeerStatistics {
  NoisePublicKey publicKey{};
  std::string endpoint;  // "" while none is known
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  int64_t lastHandshakeNano = 0;   // Unix nanoseconds; 0 before the first
  int64_t handshakeDelayNano = 0;  // from the last initiation sent to completion
};

struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;
  conn::EndpointPtr endpoint;
  MessageBuffer* buffer = nullptr;
};

class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The error is the failure of the change this call made (no transport, a
  // peer's tasks not started); the device is then down again. A change made
  // for it by a concurrent Up or Down only reaches the log.
  qv::Error Up();
  void Down();
  void Close() QV_EXCLUDES(closeMu_);
  // Waits until the device has been closed.
  void Wait() QV_EXCLUDES(closeMu_);
  bool IsClosed() const { return isClosed.Get(); }
  bool IsUp() const { return isUp.Get(); }
  bool IsUnderLoad();
  // Whether the rate limiter lets one more handshake from this source in.
  bool AllowHandshakeFrom(const conn::IPAddr& src);
  bool UsingTCP() const { return useTCP.load(); }
  // 0 UDP, 1 TCP, 2 UDP switching to TCP (see NewDevice).
  int ProtocolMode() const { return protocolMode; }
  int32_t MTU() const { return tun.mtu.load(); }
  // What the device wrote into its TUN so far (zero before it has one).
  tun::WriteCounters TunCounters() const { return tun.device ? tun.device->Counters() : tun::WriteCounters{}; }
  // Calls fn for each peer, holding the peer table's read lock: fn must not
  // add or remove peers.
  void ForEachPeer(const std::function<void(Peer&)>& fn);
  // Counters and handshake times of every peer, in key order.
  std::vector<PeerStatistics> Statistics();

  qv::Error SetPrivateKey(const NoisePrivateKey& key);
  Result<PeerPtr> NewPeer(const NoisePublicKey& pk);
  PeerPtr LookupPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  void FlushPacketQueues();
  size_t PeerCount();

  qv::Error BindUpdate();
  qv::Error BindClose();
  qv::Error BindSetMark(uint32_t mark);
  // The UDP port the device listens on; 0 before the first bind and on TCP.
  uint16_t ListenPort();
  // Takes the port and rebinds when the device is up; the error is the
  // failed rebind.
  qv::Error SetListenPort(uint16_t port);
  NoisePublicKey PublicKey();
  // Mode 2: from now on the device uses TCP (never back). The error is the
  // failed rebind: the device is then left with no transport, as after any
  // failed BindUpdate.
  qv::Error SwitchToTCP();
  // Opens the transport BindUpdate installs (TCP, or UDP on the port); tests
  // replace it to see a failed open reported.
  using BindOpener = std::function<Result<conn::CreatedBind>(bool tcp, uint16_t port)>;
  void SetBindOpenerForTesting(BindOpener open);

  MessageBuffer* GetMessageBuffer();
  void PutMessageBuffer(MessageBuffer* b) { pool.messageBuffers.Put(b); }
  QueueInboundElement* GetInboundElement();
  // Fills every slot in one take; 0 (nothing taken) only while the device
  // closes.
  size_t GetInboundElements(std::span<QueueInboundElement*> out);
  void PutInboundElement(QueueInboundElement* e);
  // As PutInboundElement for each, one pool lock for all.
  void PutInboundElements(std::span<QueueInboundElement* const> elems);
  QueueOutboundElement* GetOutboundElement();
  void PutOutboundElement(QueueOutboundElement* e);
  void PutOutboundElements(std::span<QueueOutboundElement* const> elems);
  // A fresh element with a buffer; nullptr only while the device closes.
  QueueOutboundElement* NewOutboundElement();
  // Fills every slot of `out` with one, one pool lock for each kind per
  // batch; false (nothing taken) only while the device closes.
  bool NewOutboundElements(std::span<QueueOutboundElement*> out);
  // As many of them as are free now, without waiting; returns how many (the
  // first ones of `out`).
  size_t TryNewOutboundElements(std::span<QueueOutboundElement*> out);
  // Fills every slot with a buffer in one take; 0 (nothing taken) only
  // while the device closes.
  size_t GetMessageBuffers(std::span<MessageBuffer*> out);

  // Answers DNS queries of the split-domain map locally (see dns_proxy.h).
  Result<bool> DnsProxyProcess(std::span<const uint8_t> packet, int ipVersion);
  // Replaces the name map as a whole (null: empty); a packet being answered
  // keeps the map it loaded. Publish the map before turning answering on.
  void SetSplitDynamicDomain(std::shared_ptr<const dns::DomainMap> map);
  void SetDnsProxy(bool on);

  // Sends raw bytes through the current transport (cookie replies).
  qv::Error SendToEndpoint(std::span<const uint8_t> msg, const conn::EndpointPtr& ep);

  // Handshake side (Parts owned by the handshake code).
  void RoutineHandshake();
  void DeleteKeypair(const std::shared_ptr<Keypair>& kp);

  // Runs the "set=1" configuration text; the result line goes to the error log.
  void IpcHandle(std::string_view text);

  // Components with locks of their own, shared with the handshake and
  // configuration code.
  qv::Clock* clock = &qv::RealClock();  // every age and gap of the handshake side
  Logger log;
  allowedips::AllowedIPs allowedips;
  IndexTable indexTable;
  CookieChecker cookieChecker;

 private:
  // --- state, in the order of the record ---
  AtomicBool isUp;
  AtomicBool isClosed;
  struct {
    WaitGroup starting, stopping;
    qv::Mutex mutex;
    AtomicBool changing;
    bool current QV_GUARDED_BY(mutex) = false;
  } state;
  std::atomic<bool> useTCP{false};
  int protocolMode = 0;
  struct {
    WaitGroup starting, stopping;
    qv::SharedMutex mutex;
    std::shared_ptr<conn::Bind> bind QV_GUARDED_BY(mutex);
    uint16_t port QV_GUARDED_BY(mutex) = 0;
    uint32_t fwmark QV_GUARDED_BY(mutex) = 0;
  } net;
  struct {
    qv::SharedMutex mutex;
    NoisePrivateKey privateKey QV_GUARDED_BY(mutex){};
    NoisePublicKey publicKey QV_GUARDED_BY(mutex){};
  } staticIdentity;
  struct {
    qv::SharedMutex mutex;
    std::map<NoisePublicKey, PeerPtr> keyMap QV_GUARDED_BY(mutex);
  } peers;
  struct {
    std::atomic<int64_t> underLoadUntil{0};  // steady-clock nanoseconds
    ratelimiter::Ratelimiter limiter;
  } rate;
  struct Pools {
    Pool<MessageBuffer> messageBuffers{kPoolLimit};
    Pool<QueueInboundElement> inboundElements{kPoolLimit};
    Pool<QueueOutboundElement> outboundElements{kPoolLimit};
  } pool;
  struct {
    WorkQueue<QueueOutboundElement*> encryption{kQueueSize, kWorkerChunk};
    WorkQueue<QueueInboundElement*> decryption{kQueueSize, kWorkerChunk};
    WorkQueue<QueueHandshakeElement> handshake{kQueueSize};
  } queue;
  // Raised once when the device closes; the device queues are closed at the
  // same moment, so a worker blocked in Take() returns nullopt.
  struct {
    std::atomic<bool> stop{false};
  } signals;
  struct {
    std::unique_ptr<tun::TUNDevice> device;
    std::atomic<int32_t> mtu{0};
    qv::Mutex reading;
  } tun;
  // Who waits on the TUN between packets. While traffic is lone (a ping, a
  // request and its answer) the IPv4 receive task waits on the TUN as well
  // as on its socket and reads the TUN itself, and the TUN reader sleeps:
  // a request going out and its answer coming back are then taken by one
  // thread, whose processor is still awake when the answer comes, and no
  // reader is woken on another processor by what is written to the TUN.
  // A batch of more than one packet, either way, gives the TUN back.
  struct {
    qv::Mutex mu;
    qv::CondVar handedBack;
    std::atomic<bool> delegated{false};  // written under mu
    bool watcher QV_GUARDED_BY(mu) = false;  // an IPv4 receive task able to watch runs
    // A read of the TUN that failed in a receive task, for the TUN reader to
    // report as its own (failedSet tells it without the lock).
    qv::Error failed QV_GUARDED_BY(mu);
    std::atomic<bool> failedSet{false};
    int nudge = -1;  // an event descriptor: the watcher looks at `delegated` again
  } tunWatch;
  struct {
    std::atomic<bool> on{false};
    qv::Mutex mutex;  // a leaf
    std::shared_ptr<const dns::DomainMap> map QV_GUARDED_BY(mutex) = std::make_shared<const dns::DomainMap>();
  } dnsProxy;

  friend Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<tun::TUNDevice>, Logger, int, qv::Clock&, unsigned,
                                                   EventCallback);
  // The rest of the engine reaches the state directly, under the locks above.
  friend class Peer;
  friend Result<MessageInitiation> CreateMessageInitiation(Device& device, Peer& peer);
  friend std::shared_ptr<Peer> ConsumeMessageInitiation(Device& device, const MessageInitiation& msg);
  friend std::shared_ptr<Peer> ConsumeMessageResponse(Device& device, const MessageResponse& msg);
  friend struct DeviceTestAccess;  // tests hold the device's locks to stage races
  Device() = default;
  qv::Error UpdateState();
  qv::Error ApplyState(bool up) QV_REQUIRES(state.mutex);
  // Closes the transport and waits for its receive tasks; the caller holds
  // net.mutex for writing.
  qv::Error UnsafeCloseBind() QV_REQUIRES(net.mutex);
  // Starts the transport's receive task for one IP version, counted by
  // net.starting/stopping; the caller holds net.mutex for writing.
  qv::Error StartReceiveTask(int ipVersion, std::shared_ptr<conn::Bind> bind) QV_REQUIRES(net.mutex);
  // Protocol mode 2: counts one more unanswered initiation over UDP and moves
  // to TCP for good after enough of them.
  void CountTowardsFallback(Peer& peer);
  qv::Error StartThreads(unsigned workers);
  void RoutineReadFromTUN();
  void RoutineTUNEventReader();
  void RoutineEncryption();
  void SealElement(QueueOutboundElement* elem);
  void RoutineDecryption();
  void OpenElement(QueueInboundElement* elem);
  void CheckSegment(QueueInboundElement* elem);
  void RoutineReceiveIncoming(int ipVersion, std::shared_ptr<conn::Bind> bind);

  // To the owner's callback, when there is one.
  void RaiseEvent(const char* name, const std::any& object);
  void AddToNonceQueue(Peer& peer, QueueOutboundElement* elem);
  void AddToNonceQueue(Peer& peer, std::span<QueueOutboundElement*> elems);
  // Packets of one peer read from the TUN, in order.
  void StageOutbound(Peer& peer, std::span<QueueOutboundElement*> elems);
  // Routes the first `count` packets read into `elems` and stages them per
  // peer; those handed on leave their slots empty.
  void HandOnFromTUN(std::span<QueueOutboundElement*> elems, const size_t* sizes,
                     const tun::PartialChecksum* partial, size_t count) QV_REQUIRES(tun.reading);
  // What the kernel answered at once to a packet a receive task just wrote
  // to the TUN, sent on by that task (send.cpp says when).
  void TakeAnswersFromTUN();
  // Reads up to `max` (at most 8) waiting packets from the TUN and stages
  // them, never waiting; the caller holds tun.reading. Returns how many, or
  // `max` where more may be left (a full batch, or the pools were short).
  size_t ReadTUNHere(size_t max) QV_REQUIRES(tun.reading);
  // The TUN reader's side of tunWatch: hands the TUN to the watcher and
  // sleeps until it is given back (true), or returns false at once where
  // there is no watcher; an error of the TUN ends it.
  Result<bool> ParkWhileDelegated();
  // The receive task's side: whether this task watches the TUN (an IPv4
  // task whose transport and TUN have descriptors to wait on), its wait,
  // and the hand-back.
  bool StartWatchingTUN(conn::Bind& bind, int ipVersion);
  void StopWatchingTUN();
  void WaitWithTUN(conn::Bind& bind, int ipVersion);
  void HandTUNBack();
  // The TUN reader's error, if a receive task met one for it.
  qv::Error TakeReadError();
  void NudgeWatcher();
  // The caller holds peer.staging (Peer is incomplete here, so the
  // compiler cannot check it).
  void AddToOutboundAndEncryptionQueues(Peer& peer, std::span<QueueOutboundElement*> elems);
  // The last destination a batch read from the TUN was routed by, and its
  // peer: most of a batch goes to one address, which then takes one lookup
  // (and one reference to its peer) per batch, not per packet.
  struct RouteCache {
    int version = 0;
    std::array<uint8_t, 16> dst{};
    PeerPtr peer;
  };
  // The peer a packet read from the TUN goes to (kept alive by `cache`
  // until its next lookup); nullptr when it goes nowhere.
  Peer* RouteFromTUN(QueueOutboundElement* elem, size_t size, RouteCache& cache);
  void AddToInboundAndDecryptionQueues(Peer& peer, std::span<QueueInboundElement*> elems);
  // Starts one device task counted by state.starting/stopping.
  qv::Error StartTask(std::string name, std::function<void()> body);

  qv::Mutex closeMu_;  // a leaf; Wait sleeps on it in closeCv_
  qv::CondVar closeCv_;
  bool closeDone_ QV_GUARDED_BY(closeMu_) = false;
  std::vector<qv::Thread> threads_;  // device tasks
  std::vector<qv::Thread> bindThreads_;  // receive tasks of the current transport
  std::unique_ptr<TimerScheduler> timers_;  // runs every peer timer; made by NewDevice
  BindOpener openBind_ QV_GUARDED_BY(net.mutex);  // empty = the real transports
  EventCallback onEvent_;  // set by NewDevice, never changed
};

// Measured with bench/wireguard/run.sh on 8 logical processors: 4 moves the
// most in both directions, 8 only adds hand-offs and contention (each packet
// of a flow still leaves through one sender). Capped by the processors.
inline constexpr unsigned kDefaultWorkers = 4;
inline constexpr unsigned kWorkersPerProcessor = ~0u;

// Length of a packet after padding for a device MTU (multiple of 16, never
// past the MTU, never shorter than the packet).
size_t PaddedSize(size_t len, int32_t mtu);

// Starts body on a thread that counts itself in `starting` before the body
// and in `stopping` after it, so an owner can wait for both; a refused start
// leaves both counts as they were.
Result<qv::Thread> StartCountedTask(std::string name, WaitGroup& starting, WaitGroup& stopping,
                                    std::function<void()> body);

// Makes the device (down) and starts its tasks. protocolMode: 0 UDP,
// 1 TCP, 2 UDP switching to TCP; others as 0. workers: encryption,
// decryption and handshake workers of each kind; 0 = kDefaultWorkers (or
// fewer processors), kWorkersPerProcessor = one per logical processor.
// onEvent hears this device's events (events.h); empty drops them.
Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<tun::TUNDevice> tun, Logger log, int protocolMode,
                                          qv::Clock& clock = qv::RealClock(), unsigned workers = 0,
                                          EventCallback onEvent = {});

}  // namespace qv::wireguard
