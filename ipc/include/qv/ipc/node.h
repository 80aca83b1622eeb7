// One end of the framed pipe link between the service (parent) and the agent
// (child). A Node is a Channel (the two pipe files) bound to a dispatcher
// that owns the queues, buffer pools and tasks:
//
//   send  -> pipe, or when the pipe is full or busy:
//            outbound queue (512 frames) -> write task -> pipe
//   pipe  -> one of three tasks (two may run handlers, one always reads):
//            a lone message -> EventProc, by the task that read it (another
//            takes over reading); otherwise JSON / protobuf inbound queues
//            (512 each) -> the tasks not reading -> EventProc of the type
//
// Sending never blocks: a full outbound queue answers "OutboundQueue full".
// A payload is encoded straight into the frame that leaves; frames queued
// meanwhile leave together in one write. A received body is handed to its
// handler where it was read (one read takes in as many frames as the pipe
// holds), and a JSON record is decoded into the room the last one left.
//
// Calling order at the parent: CreateNode(nullopt, false), hand RemoteHandle()
// to the child, RegisterEventProc, StartChannelRead, then send. At the child:
// CreateNode(the two inherited descriptors, true), then RegisterEventProc.
// An event that arrives before its type has a handler is held and handed to
// the handler once it is registered (up to HeldEventsMax events or 4 MiB;
// beyond that the oldest held go), so the peer may send as soon as it has
// the pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"
#include "qv/ipc/messages.h"
#include "qv/ipc/wire.h"

namespace qv::ipc {

class Node;
class Dispatcher;

// Error texts callers compare against.
inline constexpr char kOutboundQueueFull[] = "OutboundQueue full";
inline constexpr char kInboundQueueFull[] = "InboundQueue full";
inline constexpr char kEventTypeExist[] = "event type already exist";
inline constexpr char kReadRunning[] = "channel read routine already running";
inline constexpr char kHandleNotSupport[] = "handle not support";

// Handles received events. Handlers are called from the node's two event
// tasks, possibly at the same time; an EventProc must outlive every node it
// is registered on. Results are ignored (nothing is ever sent back).
class EventProc {
 public:
  virtual ~EventProc() = default;
  virtual Error OnEventIPCJson(Node& node, const DataJson& event) = 0;
  // `data` is valid only during the call: copy what must be kept.
  virtual Error OnEventIPCProtobuf(Node& node, uint16_t event_type, const uint8_t* data, size_t length) = 0;
};

// The pipe files of one end. Reads and writes wait in poll() together with a
// wake-up descriptor, so Interrupt() ends a blocked read or write at once
// (closing a descriptor does not wake a reader on Linux).
class Channel {
 public:
  virtual ~Channel() = default;
  // Closes every file of the channel (the far ends kept for the child too).
  // Call only once no task uses the channel.
  virtual Error Close() = 0;
  virtual bool IsDisconnected() const = 0;
  virtual std::string Name() const = 0;
  // Reads up to n bytes; 0 at end of file. ErrInterrupted() after Interrupt().
  virtual Result<size_t> PlatformRead(uint8_t* buf, size_t n) = 0;
  virtual Result<size_t> PlatformWrite(const uint8_t* buf, size_t n) = 0;
  // Writes what fits now without waiting: the bytes written, 0 when none
  // fit. A channel that cannot tell answers 0 and leaves the bytes to
  // PlatformWrite.
  virtual Result<size_t> TryWrite(const uint8_t*, size_t) { return size_t{0}; }
  // The far-end descriptors for the child: its read end, then its write end.
  // Empty at the child's own end.
  virtual Result<std::vector<int>> RemoteHandle() const = 0;
  // Wakes and fails every read and write, now and later.
  virtual void Interrupt() = 0;
};

// Returned by reads and writes after Interrupt ("interrupted"); test with Is().
const Error& ErrInterrupted();

struct DispatcherOptions {
  uint32_t InboundSizeQueue = 512;
  uint32_t OutboundSizeQueue = 512;
  // Events held for a handler not registered yet; beyond it the oldest go.
  // As many as the inbound queue: a peer may fill it before we register.
  uint32_t HeldEventsMax = 512;
  int RoutineCountEvent = 2;
  // Event types whose events are handled one at a time, in the order they
  // arrived, by whichever event task takes them. The session events carry
  // the login state and the trusted CAs: a logout followed by a login must
  // not be applied the other way round.
  std::vector<uint16_t> OrderedEventTypes = {Event_ParentToChild_UpdateUserToken,
                                             Event_ParentToChild_UpdateCompanyInfo};
  // How long an idle task (one at a time) stays awake for the next message
  // before it sleeps (0: at once). Awake, it takes a lone message's reading
  // over without the wake-up that would otherwise lie in the round trip.
  std::chrono::microseconds SpinBeforeSleep{50};
};

class Node {
 public:
  ~Node();  // closes
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // With `overwrite` the handler replaces any other of the type; without it
  // a type that has one keeps it and the answer is "event type already exist".
  Error RegisterEventProc(uint16_t event_type, EventProc* proc, bool overwrite);
  // The payload as JSON (data type 1); no payload sends the placeholder.
  Error SendDataJson(uint16_t event_type, const Payload& payload = DataJson_Empty{});
  // A record is encoded where it stands, without a Payload copied around it.
  template <PayloadRecord R>
  Error SendDataJson(uint16_t event_type, const R& record) {
    return SendEncoded(
        event_type, [](std::string& out, const void* r) { AppendRecord(out, *static_cast<const R*>(r)); }, &record);
  }
  // An already encoded JSON body, sent as it is.
  Error SendJsonText(uint16_t event_type, std::string_view body);
  Error SendDataProtobuf(uint16_t event_type, const uint8_t* data, size_t length);
  // Starts the read task; "channel read routine already running" the second time.
  Error StartChannelRead();
  // Stops every task of the node (a blocked read or write included) and
  // closes the channel; messages still queued are not written. Must not be
  // called from a handler of this node. A second call does nothing.
  Error Close();

  ipc::Channel* Channel() { return channel_.get(); }
  Result<std::vector<int>> RemoteHandle() const;
  Side side() const { return side_; }
  // True once the read task has ended for good: end of file, a read error,
  // or a bad frame header (after which the stream has no known frame
  // boundary). Nothing more arrives from the peer; the owner should close
  // the node.
  bool ReadEnded() const;

 private:
  friend Result<std::unique_ptr<Node>> CreateNode(std::optional<std::vector<int>> handle, bool start_reading,
                                                  DispatcherOptions options);
  Node(Side side, std::unique_ptr<ipc::Channel> channel, DispatcherOptions options);
  Error SendEncoded(uint16_t event_type, void (*encode)(std::string& out, const void* what), const void* what);

  Side side_;
  std::unique_ptr<ipc::Channel> channel_;
  std::unique_ptr<Dispatcher> d_;
};

// Parent end (no handle): makes two pipes; the node reads the second and
// writes the first, and keeps the child's ends (read end of the first, write
// end of the second) for RemoteHandle. Child end: handle = {read fd, write
// fd}, owned by the node from then on; any other count is "handle not
// support". On failure nothing of the node is left running or open.
Result<std::unique_ptr<Node>> CreateNode(std::optional<std::vector<int>> handle, bool start_reading,
                                         DispatcherOptions options = {});

// Where the library's log lines go ("<ipc>..." texts, parts joined by one
// blank). Process-wide; standard error until set. Not for use while nodes run.
void SetLogger(std::function<void(std::string_view line)> sink);

}  // namespace qv::ipc
