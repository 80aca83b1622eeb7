#include "dispatcher.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace qv::ipc {
namespace {

std::mutex g_log_mu;  // guards g_log
std::function<void(std::string_view)> g_log;

// Room kept in each free list: a full queue's worth and the tasks' own.
constexpr size_t PoolKeep(uint32_t queue) { return queue + 8; }

std::string Num(uint64_t v) { return std::to_string(v); }

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread; the write task blocks it and takes the pending signal back, so
// only the EPIPE error remains.
// A pause for a busy wait: the processor's spin hint, no system call.
void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; i++) __builtin_ia32_pause();
#elif defined(__aarch64__)
  for (int i = 0; i < 16; i++) asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

thread_local bool t_sigpipe_blocked = false;  // by BlockSigpipe, for the thread's life

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  t_sigpipe_blocked = true;
}

void DrainSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

// SIGPIPE blocked in a sending thread while it writes, and a SIGPIPE raised
// by that write taken back, so a sender only sees EPIPE; the thread's mask
// is restored after.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    if (t_sigpipe_blocked) {
      sigemptyset(&old_);
      sigaddset(&old_, SIGPIPE);  // nothing to restore
      return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlocked() {
    if (!sigismember(&old_, SIGPIPE)) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

void SetLogger(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_log_mu);
  g_log = std::move(sink);
}

void Log(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  if (g_log) {
    g_log(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Dispatcher::Dispatcher(Node& node, Channel& channel, Side side, const DispatcherOptions& options)
    : node_(node),
      c_(channel),
      side_(side),
      opts_(options),
      outbound_(options.OutboundSizeQueue + 1),
      jsonInbound_(options.InboundSizeQueue + options.HeldEventsMax),
      protobufInbound_(options.InboundSizeQueue + options.HeldEventsMax),
      channelReadPool_(PoolKeep(2 * options.InboundSizeQueue)),
      outboundPool_(PoolKeep(options.OutboundSizeQueue)),
      inboundEventPool_(PoolKeep(2 * options.InboundSizeQueue)),
      outboundEventPool_(PoolKeep(options.OutboundSizeQueue)) {
  for (uint16_t t : opts_.OrderedEventTypes) ordered_[t] = true;
}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start() {
  write_task_ = Thread("ipc-write", [this] { WriteRoutine(); });
  // One task more than may run handlers at once: while reading goes on, one
  // of them is always free to read.
  for (int i = 0; i <= opts_.RoutineCountEvent; i++) {
    bool counted = i < opts_.RoutineCountEvent;
    event_tasks_.emplace_back(counted ? "ipc-event-" + std::to_string(i) : std::string("ipc-read"),
                              [this, counted] { EventRoutine(counted); });
  }
}

Error Dispatcher::StartChannelRead() {
  {
    std::lock_guard lock(tasks_mu_);
    if (read_started_ || stop_.load()) return Error(kReadRunning);
    read_started_ = true;
  }
  {
    std::lock_guard lock(in_mu_);
    read_wanted_ = true;
    epoch_.fetch_add(1);
  }
  in_cv_.notify_one();
  return Error();
}

void Dispatcher::Stop() {
  {
    std::lock_guard lock(tasks_mu_);
    if (stop_.exchange(true)) return;
  }
  // Each flag change happens under the lock its waiters check it under, so
  // no wake-up is lost.
  { std::lock_guard l(out_mu_); }
  out_cv_.notify_all();
  { std::lock_guard l(in_mu_); }
  in_cv_.notify_all();
  { std::lock_guard l(order_mu_); }
  order_cv_.notify_all();
  c_.Interrupt();
  write_task_.Join();
  for (auto& t : event_tasks_) t.Join();
  if (read_wanted_ && !reader_taken_ && !read_ended_.load()) {
    // Asked to read, stopped before any task began: reading has ended all the same.
    Log("<ipc>ChannelReadRoutine  - stopped");
    read_ended_.store(true);
  }
  {
    // A sender writing from its own thread finishes before the channel closes.
    std::unique_lock lock(out_mu_);
    out_cv_.wait(lock, [&] { return !writing_; });
  }
  // Nothing queued is written or handled after a stop.
  while (!outbound_.Empty()) outbound_.Pop();
  while (!jsonInbound_.Empty()) jsonInbound_.Pop();
  while (!protobufInbound_.Empty()) protobufInbound_.Pop();
  held_.clear();
  held_bytes_ = 0;
}

Error Dispatcher::Register(uint16_t event_type, EventProc* proc, bool overwrite) {
  {
    std::lock_guard lock(in_mu_);
    auto [it, added] = eventProc_.try_emplace(event_type, proc);
    if (!added) {
      if (!overwrite) return Error(kEventTypeExist);
      it->second = proc;
      return Error();
    }
    // Held events of the type go back ahead of everything queued, last
    // first, so they keep their order among themselves and before later
    // arrivals. The rings have room for them beyond the inbound bound.
    bool requeued = false;
    for (auto h = held_.rbegin(); h != held_.rend(); ++h) {
      if (!*h || (*h)->header.event_type != event_type) continue;
      held_bytes_ -= (*h)->size;
      auto& ring = (*h)->header.data_type == DataType_Json ? jsonInbound_ : protobufInbound_;
      (void)ring.PushFront(std::move(*h));  // cannot be full: see the ring sizes
      requeued = true;
    }
    std::erase_if(held_, [](const EventPtr& e) { return !e; });
    if (!requeued) return Error();
    epoch_.fetch_add(1);
  }
  in_cv_.notify_all();
  return Error();
}

// ---- sending ----

Error Dispatcher::SendData(uint16_t data_type, uint16_t event_type, const uint8_t* body, size_t size) {
  size_t m = kMessageHeaderSize + size;
  if (m + kFrameHeaderSize > kMaxFrameLength) return Error("message too long: " + Num(m) + " bytes");
  OutPtr ev = outboundEventPool_.Get();
  uint8_t* dst;
  if (m <= kBufferSize) {
    ev->outboundBuffer = outboundPool_.Get();
    dst = ev->outboundBuffer->bytes;
  } else {
    ev->own.reset(new uint8_t[kFrameHeaderSize + m]);
    dst = ev->own.get() + kFrameHeaderSize;
  }
  MessageHeader h;
  {
    std::lock_guard lock(seq_mu_);
    h.sequence_num = ++sequenceNum_;
  }
  h.data_type = data_type;
  h.event_type = event_type;
  PutMessageHeader(dst, h);
  if (size > 0) std::memcpy(dst + kMessageHeaderSize, body, size);
  ev->eventData = dst;
  ev->size = m;
  ev->written = 0;
  bool direct = false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  {
    std::lock_guard lock(out_mu_);
    // A send right behind the last one is part of a burst: it goes to the
    // write task, which writes what has gathered in one go.
    const bool burst = now - last_send_ns_ < kBurstGapNs;
    last_send_ns_ = now;
    if (!stop_.load()) {
      if (!writing_ && outbound_.Empty() && !burst) {
        writing_ = direct = true;
      } else if (outbound_.Size() < opts_.OutboundSizeQueue) {
        (void)outbound_.Push(std::move(ev));  // the ring has room beyond the bound
        out_cv_.notify_one();
        return Error();
      }
    }
  }
  if (direct) {
    bool done = WriteNow(*ev);
    bool queued;
    {
      std::lock_guard lock(out_mu_);
      writing_ = false;
      if (!done) (void)outbound_.PushFront(std::move(ev));  // room kept for it
      queued = !outbound_.Empty();
    }
    // The write task takes the rest; Stop may wait for writing_ too.
    if (queued || stop_.load()) out_cv_.notify_all();
    if (done) RecycleOut(std::move(ev));
    return Error();
  }
  // Refused: the sequence number stays used.
  RecycleOut(std::move(ev));
  return Error(kOutboundQueueFull);
}

void Dispatcher::RecycleOut(OutPtr ev) {
  if (!ev) return;
  outboundPool_.Put(std::move(ev->outboundBuffer));
  ev->own.reset();
  outboundEventPool_.Put(std::move(ev));
}

bool Dispatcher::WriteNow(outboundEvent& ev) {
  uint8_t* frame = ev.eventData - kFrameHeaderSize;
  PutFrameHeader(frame, ev.size);
  const size_t total = kFrameHeaderSize + ev.size;
  SigpipeBlocked guard;
  while (ev.written < total) {
    auto n = c_.TryWrite(frame + ev.written, total - ev.written);
    if (!n.ok()) {
      DrainSigpipe();
      Log("<ipc>DispatcherWriteRoutine err: " + n.error().Text());
      size_t body = ev.written > kFrameHeaderSize ? ev.written - kFrameHeaderSize : 0;
      Log("<ipc>DispatcherWriteRoutine bytes_write err: " + Num(body) + " " + Num(ev.size));
      return true;  // given up, as the write task gives up a failed frame
    }
    if (*n == 0) return false;
    ev.written += *n;
  }
  return true;
}

void Dispatcher::WriteRoutine() {
  BlockSigpipe();
  std::vector<OutPtr> batch;
  batch.reserve(kWriteBatchMax);
  bool wrote = false;  // the channel is ours until writing_ is cleared
  bool ok = true;
  for (;;) {
    for (auto& ev : batch) RecycleOut(std::move(ev));
    batch.clear();
    {
      std::unique_lock lock(out_mu_);
      if (wrote) writing_ = wrote = false;
      out_cv_.wait(lock, [&] { return stop_.load() || (!outbound_.Empty() && !writing_); });
      if (stop_.load()) break;
      // Whatever has gathered, up to one stage's worth (a large frame alone).
      size_t bytes = 0;
      do {
        bytes += kFrameHeaderSize + outbound_.Peek()->size - outbound_.Peek()->written;
        batch.push_back(outbound_.Pop());
      } while (!outbound_.Empty() && batch.size() < kWriteBatchMax &&
               bytes + kFrameHeaderSize + outbound_.Peek()->size <= kWriteStageSize);
      writing_ = wrote = true;
    }
    ok = batch.size() == 1 ? WriteFrame(*batch[0]) : WriteBatch(batch);
    if (!ok) break;
  }
  {
    std::lock_guard lock(out_mu_);
    if (wrote) writing_ = false;
  }
  out_cv_.notify_all();
  for (auto& ev : batch) RecycleOut(std::move(ev));
  Log("<ipc>DispatcherWriteRoutine  - stopped");
}

// Several frames copied behind one another and written with as few writes
// as the pipe allows: the same bytes as frame after frame. False once
// interrupted.
bool Dispatcher::WriteBatch(std::vector<OutPtr>& batch) {
  size_t total = 0;
  for (auto& ev : batch) {
    uint8_t* frame = ev->eventData - kFrameHeaderSize;
    PutFrameHeader(frame, ev->size);
    size_t rest = kFrameHeaderSize + ev->size - ev->written;
    std::memcpy(write_stage_.get() + total, frame + ev->written, rest);
    total += rest;
  }
  size_t done = 0;
  Error err;
  while (done < total && err.ok()) {
    auto n = c_.PlatformWrite(write_stage_.get() + done, total - done);
    if (n.ok()) done += *n;
    else err = n.error();
  }
  if (err.ok()) return true;
  if (err.Is(ErrInterrupted())) return false;
  DrainSigpipe();
  // Each frame's own lines, as when they are written one by one.
  size_t at = 0;
  for (auto& ev : batch) {
    size_t frame = kFrameHeaderSize + ev->size - ev->written;
    size_t got = done > at ? std::min(done - at, frame) : 0;
    size_t header_left = ev->written < kFrameHeaderSize ? kFrameHeaderSize - ev->written : 0;
    size_t body = got > header_left ? got - header_left : 0;
    body += ev->written > kFrameHeaderSize ? ev->written - kFrameHeaderSize : 0;
    Log("<ipc>DispatcherWriteRoutine err: " + err.Text());
    Log("<ipc>DispatcherWriteRoutine bytes_write err: " + Num(body) + " " + Num(ev->size));
    at += frame;
  }
  return true;
}

// False when the channel was interrupted (the node is closing). The frame
// header goes into the room in front of the message and the whole frame
// leaves in as few writes as the pipe allows; the byte stream is the same as
// header first, message after.
bool Dispatcher::WriteFrame(outboundEvent& ev) {
  uint8_t* frame = ev.eventData - kFrameHeaderSize;
  PutFrameHeader(frame, ev.size);
  const size_t total = kFrameHeaderSize + ev.size;
  Error err;
  while (ev.written < total && err.ok()) {
    auto n = c_.PlatformWrite(frame + ev.written, total - ev.written);
    if (n.ok()) ev.written += *n;
    else err = n.error();
  }
  size_t written = ev.written > kFrameHeaderSize ? ev.written - kFrameHeaderSize : 0;
  if (!err.ok()) {
    if (err.Is(ErrInterrupted())) return false;
    DrainSigpipe();
    Log("<ipc>DispatcherWriteRoutine err: " + err.Text());
  }
  if (written != ev.size) Log("<ipc>DispatcherWriteRoutine bytes_write err: " + Num(written) + " " + Num(ev.size));
  return true;
}

// ---- receiving ----

Error Dispatcher::ReadFull(uint8_t* dst, size_t n, bool* eof) {
  size_t got = 0;
  while (got < n) {
    if (stage_pos_ < stage_len_) {
      size_t take = std::min(n - got, stage_len_ - stage_pos_);
      std::memcpy(dst + got, stage_.get() + stage_pos_, take);
      stage_pos_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight to their buffer; small reads are staged.
    bool direct = n - got >= kStageSize;
    auto r = direct ? c_.PlatformRead(dst + got, n - got) : c_.PlatformRead(stage_.get(), kStageSize);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      if (got == 0 && eof) *eof = true;
      return Error(got == 0 ? "EOF" : "unexpected EOF");
    }
    if (direct) {
      got += *r;
    } else {
      stage_pos_ = 0;
      stage_len_ = *r;
    }
  }
  return Error();
}

// One frame from the channel: ok with the event (null when the message is
// dropped: too short or of an unknown data type), or the end of reading.
bool Dispatcher::ReadFrame(EventPtr* out) {
  uint8_t raw[kFrameHeaderSize] = {};
  bool eof = false;
  Error err = ReadFull(raw, kFrameHeaderSize, &eof);
  if (!err.ok()) {
    if (!eof && !err.Is(ErrInterrupted())) Log("<ipc>ReadRoutine readChannel err: " + err.Text());
    return false;
  }
  FrameHeader fh = ParseFrameHeader(raw);
  if (auto fault = CheckFrameHeader(fh)) {
    // The stream has lost its frame boundary: reading on would take body
    // bytes for headers. Reading ends; the owner closes the link.
    if (*fault == FrameFault::kVersion)
      Log("<ipc>ReadRoutine Msg header version err: " + Num(fh.version));
    else
      Log("<ipc>ReadRoutine Msg header format err: " + Num(fh.frame_length) + " " + Num(fh.header_size) + " " +
          Num(fh.version));
    return false;
  }
  size_t p = fh.frame_length - kFrameHeaderSize;
  std::unique_ptr<Buffer> pooled;
  std::unique_ptr<uint8_t[]> own;
  uint8_t* dst;
  if (p <= kBufferSize) {
    pooled = channelReadPool_.Get();
    dst = pooled->bytes;
  } else {
    own.reset(new uint8_t[p]);
    dst = own.get();
  }
  err = ReadFull(dst, p, nullptr);
  if (!err.ok()) {
    channelReadPool_.Put(std::move(pooled));
    if (!err.Is(ErrInterrupted())) Log("<ipc>ReadRoutine readPayload err: " + err.Text());
    return false;
  }
  *out = MakeEvent(std::move(pooled), std::move(own), dst, p);
  return true;
}

// Reads as the node's reader until it hands the reader's part to an idle
// task and handles the event it read itself (a lone message: no hand-off
// between the thread the pipe woke and the handler), or reading ends. With
// more bytes already read, or events queued before, or no task idle, events
// go to the queues as they arrive.
void Dispatcher::Lead() {
  for (;;) {
    EventPtr ev;
    if (stop_.load() || !ReadFrame(&ev)) break;
    if (!ev) continue;
    std::unique_lock lock(in_mu_);
    bool lone = stage_pos_ == stage_len_ && jsonInbound_.Empty() && protobufInbound_.Empty();
    if (lone && idle_ > 0 && handling_ < opts_.RoutineCountEvent) {
      EventProc* proc = Claim(ev);
      if (!proc) continue;  // held until its handler comes
      reader_taken_ = false;
      handling_++;
      bool wake = Changed();
      lock.unlock();
      if (wake) in_cv_.notify_one();  // an idle task takes over reading
      Process(std::move(ev), proc);
      lock.lock();
      handling_--;
      return;
    }
    auto& ring = ev->header.data_type == DataType_Json ? jsonInbound_ : protobufInbound_;
    bool queued = ring.Size() < opts_.InboundSizeQueue && ring.Push(std::move(ev));
    bool wake = queued && Changed();
    lock.unlock();
    if (!queued) {
      // Push leaves the record with us when the ring is full.
      Log(std::string("<ipc>ChannelReadCallback addToInboundQueue err: ") + kInboundQueueFull);
      Recycle(std::move(ev));
      continue;
    }
    if (wake) in_cv_.notify_one();
  }
  Log("<ipc>ChannelReadRoutine  - stopped");
  {
    std::lock_guard lock(in_mu_);
    read_ended_.store(true);  // the reader's part stays taken: nobody reads again
    epoch_.fetch_add(1);
  }
  in_cv_.notify_all();
}

Dispatcher::EventPtr Dispatcher::MakeEvent(std::unique_ptr<Buffer> pooled, std::unique_ptr<uint8_t[]> own,
                                           const uint8_t* msg, size_t size) {
  if (size <= kMessageHeaderSize) {
    channelReadPool_.Put(std::move(pooled));
    return nullptr;
  }
  EventPtr ev = inboundEventPool_.Get();
  ev->header = ParseMessageHeader(msg);
  ev->data = msg + kMessageHeaderSize;
  ev->size = size - kMessageHeaderSize;
  ev->channelReadBuffer = std::move(pooled);
  ev->own = std::move(own);
  uint16_t type = ev->header.data_type;
  if (type != DataType_Json && type != DataType_Protobuf) {
    Log("<ipc>ChannelReadCallback unknown data type: " + Num(type));
    Recycle(std::move(ev));
    return nullptr;
  }
  ev->ordered = type == DataType_Json && ordered_[ev->header.event_type];
  return ev;
}

void Dispatcher::Recycle(EventPtr ev) {
  if (!ev) return;
  channelReadPool_.Put(std::move(ev->channelReadBuffer));
  ev->own.reset();
  ev->data = nullptr;
  inboundEventPool_.Put(std::move(ev));
}

// ---- handling ----

// The handler of `ev`, its ticket given when ordered; null when the event
// is held for want of a handler. Called under in_mu_, in arrival order.
EventProc* Dispatcher::Claim(EventPtr& ev) {
  auto it = eventProc_.find(ev->header.event_type);
  if (it == eventProc_.end()) {
    Hold(std::move(ev));
    return nullptr;
  }
  if (ev->ordered) ev->ticket = next_ticket_++;
  return it->second;
}

// The next queued event that has a handler, alternating between the two
// queues when both hold one so neither starves; null when none is left.
// Called under in_mu_.
Dispatcher::EventPtr Dispatcher::TakeQueued(EventProc** proc) {
  while (!jsonInbound_.Empty() || !protobufInbound_.Empty()) {
    bool json = protobufInbound_.Empty() || (!jsonInbound_.Empty() && (take_json_ = !take_json_));
    EventPtr ev = json ? jsonInbound_.Pop() : protobufInbound_.Pop();
    if ((*proc = Claim(ev))) return ev;
  }
  return nullptr;
}

void Dispatcher::Hold(EventPtr ev) {
  held_bytes_ += ev->size;
  held_.push_back(std::move(ev));
  while (held_.size() > opts_.HeldEventsMax || (held_bytes_ > kHeldBytesMax && held_.size() > 1)) {
    held_bytes_ -= held_.front()->size;
    Recycle(std::move(held_.front()));  // the pools lock on their own
    held_.pop_front();
  }
}

bool Dispatcher::Changed() {
  epoch_.fetch_add(1);
  return spinning_ == 0;
}

// Each task reads while the reader's part is free, else handles queued
// events, at most RoutineCountEvent of them in handlers at once.
void Dispatcher::EventRoutine(bool counted) {
  BlockSigpipe();  // handlers send, and senders may write themselves
  std::unique_lock lock(in_mu_);
  for (;;) {
    auto reader_free = [&] { return read_wanted_ && !reader_taken_ && !read_ended_.load(); };
    auto work = [&] {
      return (!jsonInbound_.Empty() || !protobufInbound_.Empty()) && handling_ < opts_.RoutineCountEvent;
    };
    auto ready = [&] { return stop_.load() || reader_free() || work(); };
    idle_++;
    if (!ready() && opts_.SpinBeforeSleep.count() > 0 && spinning_ == 0) {
      // Awake a little before sleeping (one task at a time): a reader that
      // handles a lone message itself hands the reading to the spinning
      // task without a wake-up, and waking a sleeping thread on another
      // processor costs more than the whole round trip.
      const uint64_t seen = epoch_.load();
      spinning_++;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + opts_.SpinBeforeSleep;
      while (epoch_.load() == seen && !stop_.load() && std::chrono::steady_clock::now() < until) CpuRelax();
      lock.lock();
      spinning_--;
    }
    in_cv_.wait(lock, ready);
    idle_--;
    if (stop_.load()) break;
    if (reader_free()) {
      reader_taken_ = true;
      bool more = work() && Changed();
      lock.unlock();
      if (more) in_cv_.notify_one();  // the queued events go to another task
      Lead();
      lock.lock();
      continue;
    }
    EventProc* proc = nullptr;
    EventPtr ev = TakeQueued(&proc);
    if (!ev) continue;
    handling_++;
    lock.unlock();
    Process(std::move(ev), proc);
    lock.lock();
    handling_--;
  }
  lock.unlock();
  if (counted) Log("<ipc>DispatcherEventRoutine  - stopped");
}

// Handles an event, ordered ones in their turn, and recycles it.
void Dispatcher::Process(EventPtr ev, EventProc* proc) {
  if (ev->ordered) {
    // Ordered events get consecutive tickets in arrival order, so the task
    // holding the lowest outstanding ticket never waits here.
    std::unique_lock lock(order_mu_);
    order_cv_.wait(lock, [&] { return stop_.load() || serving_ == ev->ticket; });
    if (stop_.load()) {
      lock.unlock();
      Recycle(std::move(ev));
      return;
    }
  }
  HandleEvent(*ev, proc);
  if (ev->ordered) FinishOrdered(*ev);
  Recycle(std::move(ev));
}

void Dispatcher::FinishOrdered(const Event&) {
  {
    std::lock_guard lock(order_mu_);
    serving_++;
  }
  order_cv_.notify_all();
}

void Dispatcher::HandleEvent(Event& ev, EventProc* proc) {
  if (ev.header.data_type == DataType_Protobuf) {
    (void)proc->OnEventIPCProtobuf(node_, ev.header.event_type, ev.data, ev.size);  // results are not used
    return;
  }
  std::string_view body(reinterpret_cast<const char*>(ev.data), ev.size);
  auto decoded = DecodeDataJson(side_, ev.header.event_type, body);
  if (!decoded.ok()) {
    Log("<ipc>DispatcherEventRoutine prepareDataJson err : " + decoded.error().Text());
    return;
  }
  (void)proc->OnEventIPCJson(node_, *decoded);  // results are not used
}

}  // namespace qv::ipc
