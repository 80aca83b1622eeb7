// The machinery behind a Node: sequence counter, the outbound bytes, the
// write task, the read task and the event tasks.
//
// Sending: a frame is encoded into the sending thread's own buffer, behind
// room for its headers. A sender writes it itself when nothing is queued and
// nobody is writing (no hand-off to the write task); otherwise, or for what
// does not fit in the pipe at once, the frame's bytes are appended to the
// outbound bytes, which the write task takes whole and writes in one go.
//
// Receiving: the reader reads into 64 KiB chunks, as much as the pipe holds
// at a time; a received body stays where it was read and its event holds a
// reference on the chunk until the handler returns (bodies above
// kInlineBodyMax get a buffer of their own). The frames of one read are
// queued under one lock, with one wake-up.
//
// An event whose type has no handler yet is held (HeldEventsMax), its body
// copied out of the chunk, and queued again, ahead of later arrivals, when
// its handler is registered: the child starts reading before it registers,
// and the peer may send at once.
//
// Locks: tasks_mu_, then in_mu_ or out_mu_ (never those two together), then
// the chunk pool's own lock (an event dropped under in_mu_ may free its chunk).
// order_mu_ is taken alone.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "pool.h"
#include "qv/ipc/node.h"
#include "qv/mutex.h"
#include "qv/thread.h"

namespace qv::ipc {

// A received message.
struct Event {
  MessageHeader header;
  const uint8_t* data = nullptr;  // body, in `chunk` or in `own`
  size_t size = 0;
  ChunkRef chunk;
  std::unique_ptr<uint8_t[]> own;
  bool ordered = false;
  uint64_t ticket = 0;  // arrival rank among ordered events
};

// Frames waiting to be written, back to back.
struct OutFrames {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> sizes;  // each frame's whole length
  size_t front_done = 0;        // bytes of the first frame written before (not in `bytes`)
  void Clear() {
    bytes.clear();
    sizes.clear();
    front_done = 0;
  }
};

class Dispatcher {
 public:
  Dispatcher(Node& node, Channel& channel, Side side, const DispatcherOptions& options);
  ~Dispatcher();  // stops

  // Starts the write and event tasks.
  void Start();
  Error StartChannelRead();
  // Raises the stop signal, wakes every task and waits for them.
  void Stop();

  Error Register(uint16_t event_type, EventProc* proc, bool overwrite);
  Error SendData(uint16_t data_type, uint16_t event_type, const uint8_t* body, size_t size);
  // Encodes a JSON body (encode(out, what)) straight into the frame that leaves.
  Error SendEncoded(uint16_t event_type, void (*encode)(std::string& out, const void* what), const void* what);
  bool ReadEnded() const { return read_ended_.load(); }

 private:
  // Numbers the frame in `f` (headers' room first, then the body) and writes
  // or queues it.
  Error SendFrame(std::string& f, uint16_t data_type, uint16_t event_type);
  void WriteRoutine();
  // Writes what of the frame fits now, from the sending thread: the bytes
  // written; all of them when the frame is done with (written or given up).
  size_t WriteNow(const uint8_t* frame, size_t size);
  // Writes the frames, waiting for room; false once interrupted.
  bool WriteOut(const OutFrames& out);
  bool WriterMayGo() const QV_REQUIRES(out_mu_);

  // Reads as the node's reader; see the definition (and what it returns).
  bool Lead(DataJson& scratch);
  // Moves the whole frames read so far into batch_; *end when reading must
  // stop after them (a bad frame header, or a large body that failed).
  void ParseFrames(bool* end);
  bool ReadLargeBody(size_t body);
  // One read from the pipe into the chunk; false when reading ends.
  bool Fill();
  void AddEvent(const uint8_t* msg, size_t size, ChunkRef chunk, std::unique_ptr<uint8_t[]> own);
  // Queues the batch, or handles its lone event itself after handing the
  // reading on: true then.
  bool Deliver(DataJson& scratch);

  void EventRoutine(bool counted);
  bool ReaderFree() const QV_REQUIRES(in_mu_);
  bool HasWork() const QV_REQUIRES(in_mu_);
  bool Ready() const QV_REQUIRES(in_mu_);
  // Marks a change for the waiting tasks; true when a sleeping one must be
  // woken (no task is spinning to see it).
  bool Changed() QV_REQUIRES(in_mu_);
  EventProc* Claim(Event& ev) QV_REQUIRES(in_mu_);
  bool TakeQueued(Event* ev, EventProc** proc) QV_REQUIRES(in_mu_);
  // Holds an event without handler, the oldest dropped beyond the bounds.
  void Hold(Event ev) QV_REQUIRES(in_mu_);
  void Process(Event ev, EventProc* proc, DataJson& scratch);
  void HandleEvent(const Event& ev, EventProc* proc, DataJson& scratch);
  void FinishOrdered();
  void StayAwake(uint64_t seen);

  Node& node_;
  Channel& c_;
  const Side side_;
  const DispatcherOptions opts_;
  // The node runs on a single processor (its affinity when created): its
  // tasks and the peer's take turns on it. Idle tasks stay awake only after
  // an exchange then, and yield while awake.
  const bool one_cpu_;
  std::array<bool, 65536> ordered_{};
  // Before everything that holds chunks: they go back to it when destroyed.
  ChunkPool chunks_;

  Mutex out_mu_;
  CondVar out_cv_;
  uint64_t sequenceNum_ QV_GUARDED_BY(out_mu_) = 0;
  std::atomic<uint64_t> sent_{0};  // sequenceNum_ for the reader, which takes no lock for it
  OutFrames out_ QV_GUARDED_BY(out_mu_);
  bool writing_ QV_GUARDED_BY(out_mu_) = false;          // a sender or the write task is writing to the channel
  bool writer_sleeping_ QV_GUARDED_BY(out_mu_) = false;  // the write task waits for out_cv_
  int64_t last_send_ns_ QV_GUARDED_BY(out_mu_) = 0;      // steady clock of the last send
  // Sends closer together than this are a burst, left to the write task.
  static constexpr int64_t kBurstGapNs = 4000;
  // Outbound bytes kept between writes; a larger buffer is given back.
  static constexpr size_t kOutKeep = 1u << 20;

  Mutex in_mu_;
  CondVar in_cv_;
  // Taking an event, finding its handler and holding it happen under one
  // lock, against a registration.
  Ring<Event> jsonInbound_ QV_GUARDED_BY(in_mu_), protobufInbound_ QV_GUARDED_BY(in_mu_);
  uint64_t next_ticket_ QV_GUARDED_BY(in_mu_) = 0;
  bool take_json_ QV_GUARDED_BY(in_mu_) = false;     // which queue wins when both hold events
  bool read_wanted_ QV_GUARDED_BY(in_mu_) = false;   // StartChannelRead was called
  bool reader_taken_ QV_GUARDED_BY(in_mu_) = false;  // a task reads (or reading has ended)
  int idle_ QV_GUARDED_BY(in_mu_) = 0;               // tasks waiting for work, spinning ones included
  int handling_ QV_GUARDED_BY(in_mu_) = 0;           // tasks in a handler
  int spinning_ QV_GUARDED_BY(in_mu_) = 0;           // idle tasks awake, watching epoch_
  // Bumped under in_mu_ by every change a waiting task looks for.
  std::atomic<uint64_t> epoch_{0};
  std::map<uint16_t, EventProc*> eventProc_ QV_GUARDED_BY(in_mu_);
  // Events that found no handler, in arrival order, and their body bytes.
  // Bounded (HeldEventsMax, and kHeldBytesMax of bodies): a type nobody
  // registers must not pin memory without end.
  static constexpr size_t kHeldBytesMax = 4u << 20;
  std::deque<Event> held_ QV_GUARDED_BY(in_mu_);
  size_t held_bytes_ QV_GUARDED_BY(in_mu_) = 0;

  Mutex order_mu_;
  CondVar order_cv_;
  uint64_t serving_ QV_GUARDED_BY(order_mu_) = 0;

  std::atomic<bool> stop_{false};
  Mutex tasks_mu_;  // guards starting to read against Stop
  bool read_started_ QV_GUARDED_BY(tasks_mu_) = false;
  std::atomic<bool> read_ended_{false};

  // The reader's part: used by the reading task only, handed from task to
  // task with reader_taken_ (under in_mu_). Bytes [rpos_, rfill_) of rchunk_
  // are read and not yet taken.
  static constexpr size_t kReadBatchMax = 32;
  ChunkRef rchunk_;
  size_t rpos_ = 0, rfill_ = 0;
  // sent_ at the last read; whether exactly one frame was sent before the
  // last read (one_before_), and before the one ahead of it too (exchange_).
  uint64_t sent_at_fill_ = 0;
  bool exchange_ = false, one_before_ = false;
  std::vector<Event> batch_;

  Thread write_task_;
  // RoutineCountEvent + 1 tasks: whichever is free reads, the others handle.
  std::vector<Thread> event_tasks_;
};

// The process-wide log sink.
void Log(std::string_view line);

}  // namespace qv::ipc
