// The machinery behind a Node: sequence counter, queues, buffer pools, the
// write task, the read task and the event tasks.
//
// Ownership: a pooled receive buffer belongs to the read task until its event
// is queued, then to the event, and goes back to the pool after the handler
// returns; an outbound buffer belongs to its outboundEvent until written.
//
// An event whose type has no handler yet is held (HeldEventsMax) and
// queued again, ahead of later arrivals, when its handler is registered: the
// child starts reading before it registers, and the peer may send at once.
//
// A sender writes its frame itself when nothing is queued and nobody is
// writing (no hand-off to the write task); what does not fit in the pipe at
// once is queued, in front, for the write task.
//
// Locks (never two held at once): seq_mu_ guards sequenceNum_; out_mu_ the
// outbound ring and writing_; in_mu_ the two inbound rings, next_ticket_, the handler
// table and the held events (one lock, so that taking an event, finding its
// handler and holding it happen at once against a registration); order_mu_
// serving_; tasks_mu_ the read task's start. The pools lock inside themselves.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pool.h"
#include "qv/ipc/node.h"
#include "qv/thread.h"

namespace qv::ipc {

// A pooled buffer: a message of up to kBufferSize bytes, with room in front
// for its frame header so that a frame leaves in one write.
struct Buffer {
  uint8_t head[kFrameHeaderSize];
  uint8_t bytes[kBufferSize];
};

// A received message.
struct Event {
  MessageHeader header;
  const uint8_t* data = nullptr;  // body
  size_t size = 0;
  std::unique_ptr<Buffer> channelReadBuffer;  // pooled, or null when `own` holds it
  std::unique_ptr<uint8_t[]> own;
  bool ordered = false;
  uint64_t ticket = 0;  // arrival rank among ordered events
};

// A message waiting to be written (header and body).
struct outboundEvent {
  uint8_t* eventData = nullptr;  // kFrameHeaderSize bytes of room precede it
  size_t size = 0;
  size_t written = 0;  // bytes of the frame (header included) already written
  std::unique_ptr<Buffer> outboundBuffer;
  std::unique_ptr<uint8_t[]> own;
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
  bool ReadEnded() const { return read_ended_.load(); }

 private:
  using EventPtr = std::unique_ptr<Event>;
  using OutPtr = std::unique_ptr<outboundEvent>;

  void WriteRoutine();
  // Writes the rest of the frame, waiting for room; false once interrupted.
  bool WriteFrame(outboundEvent& ev);
  // Writes what of the frame fits now, from the sending thread; true when
  // nothing is left for the write task.
  bool WriteNow(outboundEvent& ev);
  bool WriteBatch(std::vector<OutPtr>& batch);
  void RecycleOut(OutPtr ev);
  bool ReadFrame(EventPtr* out);
  void Lead();
  // Reads exactly n bytes: ok, or an error; *eof set at end of file before
  // the first byte. Served from stage_ first: one read takes in many frames.
  Error ReadFull(uint8_t* dst, size_t n, bool* eof);
  EventPtr MakeEvent(std::unique_ptr<Buffer> pooled, std::unique_ptr<uint8_t[]> own, const uint8_t* msg,
                     size_t size);
  void EventRoutine(bool counted);
  // Marks a change for the waiting tasks (under in_mu_); true when a
  // sleeping one must be woken (no task is spinning to see it).
  bool Changed();
  EventProc* Claim(EventPtr& ev);
  EventPtr TakeQueued(EventProc** proc);
  // Holds an event without handler, the oldest dropped beyond the bounds.
  void Hold(EventPtr ev);
  void Process(EventPtr ev, EventProc* proc);
  void HandleEvent(Event& ev, EventProc* proc);
  void FinishOrdered(const Event& ev);
  void Recycle(EventPtr ev);

  Node& node_;
  Channel& c_;
  const Side side_;
  const DispatcherOptions opts_;
  std::array<bool, 65536> ordered_{};

  std::mutex seq_mu_;
  uint64_t sequenceNum_ = 0;

  std::mutex out_mu_;
  std::condition_variable out_cv_;
  Ring<OutPtr> outbound_;  // room for one more: a frame a sender began goes back in front
  bool writing_ = false;   // a sender or the write task is writing to the channel
  int64_t last_send_ns_ = 0;  // steady clock of the last send
  // Sends closer together than this are a burst, left to the write task.
  static constexpr int64_t kBurstGapNs = 4000;
  // The write task's gathering: frames copied into write_stage_ for one write.
  static constexpr size_t kWriteBatchMax = 64, kWriteStageSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> write_stage_{new uint8_t[kWriteStageSize]};  // write task only

  std::mutex in_mu_;
  std::condition_variable in_cv_;
  Ring<EventPtr> jsonInbound_, protobufInbound_;
  uint64_t next_ticket_ = 0;
  bool take_json_ = false;  // which queue wins when both hold events
  bool read_wanted_ = false;   // StartChannelRead was called
  bool reader_taken_ = false;  // a task reads (or reading has ended)
  int idle_ = 0;               // tasks waiting for work, spinning ones included
  int handling_ = 0;           // tasks in a handler
  int spinning_ = 0;           // idle tasks awake, watching epoch_
  // Bumped under in_mu_ by every change a waiting task looks for.
  std::atomic<uint64_t> epoch_{0};
  std::map<uint16_t, EventProc*> eventProc_;
  // Events that found no handler, in arrival order, and their body bytes.
  // Bounded (HeldEventsMax, and kHeldBytesMax of bodies): a type nobody
  // registers must not pin buffers without end.
  static constexpr size_t kHeldBytesMax = 4u << 20;
  std::deque<EventPtr> held_;
  size_t held_bytes_ = 0;

  std::mutex order_mu_;
  std::condition_variable order_cv_;
  uint64_t serving_ = 0;

  Pool<Buffer> channelReadPool_, outboundPool_;
  Pool<Event> inboundEventPool_;
  Pool<outboundEvent> outboundEventPool_;

  std::atomic<bool> stop_{false};
  std::mutex tasks_mu_;  // guards starting to read against Stop
  bool read_started_ = false;
  std::atomic<bool> read_ended_{false};
  // Bytes read from the pipe and not yet taken; used by the reading task
  // only (handed from task to task under in_mu_).
  static constexpr size_t kStageSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> stage_{new uint8_t[kStageSize]};
  size_t stage_pos_ = 0, stage_len_ = 0;

  Thread write_task_;
  // RoutineCountEvent + 1 tasks: whichever is free reads, the others handle.
  std::vector<Thread> event_tasks_;
};

// The process-wide log sink.
void Log(std::string_view line);

}  // namespace qv::ipc
