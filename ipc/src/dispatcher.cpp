#include "dispatcher.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "qv/endian.h"

namespace qv::ipc {
namespace {

std::mutex g_log_mu;  // guards g_log
std::function<void(std::string_view)> g_log;

// Free read chunks kept: the reader's next and a few still being handled.
constexpr size_t kChunksKept = 4;
// Room for the frame and message headers in front of a body.
constexpr size_t kHeadRoom = kFrameHeaderSize + kMessageHeaderSize;
// A sending thread's frame buffer larger than this is given back after use.
constexpr size_t kScratchKeep = 64 * 1024;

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

// A yield that took longer than this let another thread run.
constexpr std::chrono::microseconds kYieldRan{2};

// The creating thread (and so the node's tasks) may run on one processor only.
bool OneCpu() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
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
      one_cpu_(OneCpu()),
      chunks_(kChunksKept),
      jsonInbound_(options.InboundSizeQueue + options.HeldEventsMax),
      protobufInbound_(options.InboundSizeQueue + options.HeldEventsMax) {
  for (uint16_t t : opts_.OrderedEventTypes) ordered_[t] = true;
  {
    MutexLock lock(out_mu_);
    out_.sizes.reserve(opts_.OutboundSizeQueue + 1);  // the sizes never allocate once running
  }
  batch_.reserve(kReadBatchMax);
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
    MutexLock lock(tasks_mu_);
    if (read_started_ || stop_.load()) return Error(kReadRunning);
    read_started_ = true;
  }
  {
    MutexLock lock(in_mu_);
    read_wanted_ = true;
    epoch_.fetch_add(1);
  }
  in_cv_.notify_one();
  return Error();
}

void Dispatcher::Stop() {
  {
    MutexLock lock(tasks_mu_);
    if (stop_.exchange(true)) return;
  }
  // Each flag change happens under the lock its waiters check it under, so
  // no wake-up is lost.
  { MutexLock l(out_mu_); }
  out_cv_.notify_all();
  { MutexLock l(in_mu_); }
  in_cv_.notify_all();
  { MutexLock l(order_mu_); }
  order_cv_.notify_all();
  c_.Interrupt();
  write_task_.Join();
  for (auto& t : event_tasks_) t.Join();
  bool never_read = false;
  {
    MutexLock lock(in_mu_);
    // Asked to read, stopped before any task began: reading has ended all the same.
    never_read = read_wanted_ && !reader_taken_ && !read_ended_.load();
    if (never_read) read_ended_.store(true);
    // Nothing queued is handled after a stop.
    while (!jsonInbound_.Empty()) jsonInbound_.Pop();
    while (!protobufInbound_.Empty()) protobufInbound_.Pop();
    held_.clear();
    held_bytes_ = 0;
  }
  if (never_read) Log("<ipc>ChannelReadRoutine  - stopped");
  {
    // A sender writing from its own thread finishes before the channel
    // closes; nothing queued is written after a stop.
    MutexLock lock(out_mu_);
    while (writing_) out_cv_.wait(out_mu_);
    out_.Clear();
  }
  batch_.clear();
  rchunk_.Reset();
}

Error Dispatcher::Register(uint16_t event_type, EventProc* proc, bool overwrite) {
  {
    MutexLock lock(in_mu_);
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
      if (!h->data || h->header.event_type != event_type) continue;
      held_bytes_ -= h->size;
      auto& ring = h->header.data_type == DataType_Json ? jsonInbound_ : protobufInbound_;
      (void)ring.PushFront(std::move(*h));  // cannot be full: see the ring sizes
      h->data = nullptr;
      requeued = true;
    }
    std::erase_if(held_, [](const Event& e) { return !e.data; });
    if (!requeued) return Error();
    epoch_.fetch_add(1);
  }
  in_cv_.notify_all();
  return Error();
}

// ---- sending ----

namespace {

// The sending thread's frame under construction; its room is kept between
// sends (within kScratchKeep).
std::string& FrameScratch() {
  thread_local std::string f;
  f.assign(kHeadRoom, '\0');
  return f;
}

void TrimScratch(std::string& f) {
  if (f.capacity() > kScratchKeep) std::string().swap(f);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error Dispatcher::SendData(uint16_t data_type, uint16_t event_type, const uint8_t* body, size_t size) {
  if (kHeadRoom + size > kMaxFrameLength)
    return Error("message too long: " + Num(kMessageHeaderSize + size) + " bytes");
  std::string& f = FrameScratch();
  f.append(reinterpret_cast<const char*>(body), size);
  Error e = SendFrame(f, data_type, event_type);
  TrimScratch(f);
  return e;
}

Error Dispatcher::SendEncoded(uint16_t event_type, void (*encode)(std::string&, const void*), const void* what) {
  std::string& f = FrameScratch();
  encode(f, what);
  Error e = f.size() > kMaxFrameLength ? Error("message too long: " + Num(f.size() - kFrameHeaderSize) + " bytes")
                                       : SendFrame(f, DataType_Json, event_type);
  TrimScratch(f);
  return e;
}

Error Dispatcher::SendFrame(std::string& f, uint16_t data_type, uint16_t event_type) {
  auto* frame = reinterpret_cast<uint8_t*>(f.data());
  const size_t total = f.size();
  PutFrameHeader(frame, total - kFrameHeaderSize);
  MessageHeader h;
  h.data_type = data_type;
  h.event_type = event_type;
  PutMessageHeader(frame + kFrameHeaderSize, h);
  const int64_t now = NowNs();
  bool direct = false, wake = false;
  {
    SpinningLock lock(out_mu_);
    // Numbered under the lock that orders the frames: the numbers rise along
    // the stream. A refused message keeps its number.
    StoreLE64(frame + kFrameHeaderSize, ++sequenceNum_);
    sent_.store(sequenceNum_, std::memory_order_relaxed);
    // A send right behind the last one is part of a burst: it goes to the
    // write task, which writes what has gathered in one go.
    const bool burst = now - last_send_ns_ < kBurstGapNs;
    last_send_ns_ = now;
    if (stop_.load()) return Error(kOutboundQueueFull);
    if (!writing_ && out_.sizes.empty() && !burst) {
      writing_ = direct = true;
    } else if (out_.sizes.size() < opts_.OutboundSizeQueue) {
      out_.bytes.insert(out_.bytes.end(), frame, frame + total);
      out_.sizes.push_back(static_cast<uint32_t>(total));
      wake = std::exchange(writer_sleeping_, false);
    } else {
      return Error(kOutboundQueueFull);
    }
  }
  if (!direct) {
    if (wake) out_cv_.notify_all();
    return Error();
  }
  const size_t done = WriteNow(frame, total);
  bool stopping;
  {
    SpinningLock lock(out_mu_);
    writing_ = false;
    if (done < total) {
      // The rest goes first: whatever others queued meanwhile follows it.
      out_.bytes.insert(out_.bytes.begin(), frame + done, frame + total);
      out_.sizes.insert(out_.sizes.begin(), static_cast<uint32_t>(total));
      out_.front_done = done;
    }
    wake = !out_.sizes.empty() && std::exchange(writer_sleeping_, false);
    stopping = stop_.load();
  }
  // The write task takes the rest; Stop may wait for writing_ too.
  if (wake || stopping) out_cv_.notify_all();
  return Error();
}

size_t Dispatcher::WriteNow(const uint8_t* frame, size_t total) {
  size_t done = 0;
  SigpipeBlocked guard;
  while (done < total) {
    auto n = c_.TryWrite(frame + done, total - done);
    if (!n.ok()) {
      DrainSigpipe();
      Log("<ipc>DispatcherWriteRoutine err: " + n.error().Text());
      size_t body = done > kFrameHeaderSize ? done - kFrameHeaderSize : 0;
      Log("<ipc>DispatcherWriteRoutine bytes_write err: " + Num(body) + " " + Num(total - kFrameHeaderSize));
      return total;  // given up, as the write task gives up a failed frame
    }
    if (*n == 0) return done;
    done += *n;
  }
  return done;
}

bool Dispatcher::WriterMayGo() const { return stop_.load() || (!out_.sizes.empty() && !writing_); }

void Dispatcher::WriteRoutine() {
  BlockSigpipe();
  OutFrames mine;
  mine.sizes.reserve(opts_.OutboundSizeQueue + 1);
  bool wrote = false;  // the channel is ours until writing_ is cleared
  for (;;) {
    {
      SpinningLock lock(out_mu_);
      if (wrote) writing_ = wrote = false;
      while (!WriterMayGo()) {
        writer_sleeping_ = true;
        out_cv_.wait(out_mu_);
      }
      writer_sleeping_ = false;
      if (stop_.load()) break;
      // Everything gathered leaves in one write (the pipe takes what fits).
      std::swap(out_, mine);
      writing_ = wrote = true;
    }
    bool ok = WriteOut(mine);
    mine.Clear();
    if (mine.bytes.capacity() > kOutKeep) std::vector<uint8_t>().swap(mine.bytes);
    if (!ok) break;
  }
  bool notify;
  {
    MutexLock lock(out_mu_);
    notify = wrote;
    if (wrote) writing_ = false;
  }
  if (notify) out_cv_.notify_all();
  Log("<ipc>DispatcherWriteRoutine  - stopped");
}

bool Dispatcher::WriteOut(const OutFrames& out) {
  const size_t total = out.bytes.size();
  size_t done = 0;
  Error err;
  while (done < total && err.ok()) {
    auto n = c_.PlatformWrite(out.bytes.data() + done, total - done);
    if (n.ok()) done += *n;
    else err = n.error();
  }
  if (err.ok()) return true;
  if (err.Is(ErrInterrupted())) return false;
  DrainSigpipe();
  // Each frame not written whole has its own lines, as when written one by one.
  size_t at = 0;
  for (size_t i = 0; i < out.sizes.size(); i++) {
    size_t before = i == 0 ? out.front_done : 0;
    size_t rest = out.sizes[i] - before;
    size_t got = done > at ? std::min(done - at, rest) : 0;
    at += rest;
    if (got == rest) continue;
    size_t written = before + got;
    size_t body = written > kFrameHeaderSize ? written - kFrameHeaderSize : 0;
    Log("<ipc>DispatcherWriteRoutine err: " + err.Text());
    Log("<ipc>DispatcherWriteRoutine bytes_write err: " + Num(body) + " " + Num(out.sizes[i] - kFrameHeaderSize));
  }
  return true;
}

// ---- receiving ----

bool Dispatcher::Fill() {
  const size_t partial = rfill_ - rpos_;
  if (!rchunk_ || kChunkSize - rfill_ < kInlineBodyMax) {
    // Too little room left for a good read: the unfinished frame (shorter
    // than kInlineBodyMax with its headers, or it would be read on its own)
    // moves to the front of a chunk nobody else reads.
    if (rchunk_ && rchunk_.Alone()) {
      std::memmove(rchunk_.bytes(), rchunk_.bytes() + rpos_, partial);
    } else {
      ChunkRef next = chunks_.Get();
      if (partial > 0) std::memcpy(next.bytes(), rchunk_.bytes() + rpos_, partial);
      rchunk_ = std::move(next);
    }
    rpos_ = 0;
    rfill_ = partial;
  }
  auto r = c_.PlatformRead(rchunk_.bytes() + rfill_, kChunkSize - rfill_);
  const char* where = partial >= kFrameHeaderSize ? "<ipc>ReadRoutine readPayload err: " : "<ipc>ReadRoutine readChannel err: ";
  if (!r.ok()) {
    if (!r.error().Is(ErrInterrupted())) Log(where + r.error().Text());
    return false;
  }
  if (*r == 0) {
    if (partial > 0) Log(std::string(where) + "unexpected EOF");
    return false;
  }
  rfill_ += *r;
  const uint64_t sent = sent_.load(std::memory_order_relaxed);
  const bool one = sent - sent_at_fill_ == 1;
  exchange_ = one && one_before_;
  one_before_ = one;
  sent_at_fill_ = sent;
  return true;
}

void Dispatcher::ParseFrames(bool* end) {
  while (batch_.size() < kReadBatchMax && rfill_ - rpos_ >= kFrameHeaderSize) {
    const uint8_t* at = rchunk_.bytes() + rpos_;
    FrameHeader fh = ParseFrameHeader(at);
    if (auto fault = CheckFrameHeader(fh)) {
      // The stream has lost its frame boundary: reading on would take body
      // bytes for headers. Reading ends; the owner closes the link.
      if (*fault == FrameFault::kVersion)
        Log("<ipc>ReadRoutine Msg header version err: " + Num(fh.version));
      else
        Log("<ipc>ReadRoutine Msg header format err: " + Num(fh.frame_length) + " " + Num(fh.header_size) + " " +
            Num(fh.version));
      *end = true;
      return;
    }
    const size_t body = fh.frame_length - kFrameHeaderSize;
    if (body > kInlineBodyMax) {
      // What is ready goes first: the rest of a large body may take long.
      if (batch_.empty() && !ReadLargeBody(body)) *end = true;
      return;
    }
    if (rfill_ - rpos_ < fh.frame_length) return;
    rpos_ += fh.frame_length;
    AddEvent(at + kFrameHeaderSize, body, rchunk_.Share(), nullptr);
  }
}

// A body above kInlineBodyMax: what is read of it is copied out, the rest
// read straight into its own buffer. False when reading ends.
bool Dispatcher::ReadLargeBody(size_t body) {
  std::unique_ptr<uint8_t[]> own(new uint8_t[body]);
  rpos_ += kFrameHeaderSize;
  size_t got = std::min(body, rfill_ - rpos_);
  std::memcpy(own.get(), rchunk_.bytes() + rpos_, got);
  rpos_ += got;
  while (got < body) {
    auto r = c_.PlatformRead(own.get() + got, body - got);
    if (!r.ok() || *r == 0) {
      if (!r.ok() && r.error().Is(ErrInterrupted())) return false;
      Log("<ipc>ReadRoutine readPayload err: " + (r.ok() ? std::string("unexpected EOF") : r.error().Text()));
      return false;
    }
    got += *r;
  }
  const uint8_t* msg = own.get();  // before own moves into the call
  AddEvent(msg, body, ChunkRef(), std::move(own));
  return true;
}

// An event for the message (header and body) at msg; too short or of an
// unknown data type, it is dropped.
void Dispatcher::AddEvent(const uint8_t* msg, size_t size, ChunkRef chunk, std::unique_ptr<uint8_t[]> own) {
  if (size <= kMessageHeaderSize) return;
  MessageHeader h = ParseMessageHeader(msg);
  if (h.data_type != DataType_Json && h.data_type != DataType_Protobuf) {
    Log("<ipc>ChannelReadCallback unknown data type: " + Num(h.data_type));
    return;
  }
  Event& ev = batch_.emplace_back();
  ev.header = h;
  ev.data = msg + kMessageHeaderSize;
  ev.size = size - kMessageHeaderSize;
  ev.chunk = std::move(chunk);
  ev.own = std::move(own);
  ev.ordered = h.data_type == DataType_Json && ordered_[h.event_type];
}

// Reads as the node's reader until it hands the reader's part to an idle
// task and handles the event it read itself (a lone message: no hand-off
// between the thread the pipe woke and the handler), or reading ends. The
// frames of one read otherwise go to the queues together. True when it
// handled a lone message of an exchange (one frame sent before each of the
// last two reads: requests and replies in turn, either way round), whose
// next message is likely close behind; not amid a stream of messages, where
// an awake task would take the processor from the threads that carry it.
bool Dispatcher::Lead(DataJson& scratch) {
  for (;;) {
    if (stop_.load()) break;
    bool end = false;
    ParseFrames(&end);
    if (batch_.empty()) {
      if (end || !Fill()) break;
      continue;
    }
    const bool exchange = exchange_;  // the reader's part: read before Deliver hands it on
    if (!end && Deliver(scratch)) return exchange;
    if (end) {
      (void)Deliver(scratch);  // nothing more is read: never the lone path
      break;
    }
  }
  Log("<ipc>ChannelReadRoutine  - stopped");
  {
    MutexLock lock(in_mu_);
    read_ended_.store(true);  // the reader's part stays taken: nobody reads again
    epoch_.fetch_add(1);
  }
  in_cv_.notify_all();
  return false;
}

bool Dispatcher::Deliver(DataJson& scratch) {
  size_t dropped = 0;
  bool wake = false;
  in_mu_.LockSpinning();
  const bool lone = batch_.size() == 1 && rpos_ == rfill_ && jsonInbound_.Empty() && protobufInbound_.Empty();
  if (lone && idle_ > 0 && handling_ < opts_.RoutineCountEvent) {
    Event ev = std::move(batch_[0]);
    batch_.clear();
    EventProc* proc = Claim(ev);
    if (!proc) {  // held until its handler comes
      in_mu_.Unlock();
      return false;
    }
    reader_taken_ = false;
    handling_++;
    wake = Changed();
    in_mu_.Unlock();
    if (wake) in_cv_.notify_one();  // an idle task takes over reading
    Process(std::move(ev), proc, scratch);
    in_mu_.LockSpinning();
    handling_--;
    in_mu_.Unlock();
    return true;
  }
  bool pushed = false;
  for (Event& ev : batch_) {
    auto& ring = ev.header.data_type == DataType_Json ? jsonInbound_ : protobufInbound_;
    if (ring.Size() < opts_.InboundSizeQueue && ring.Push(std::move(ev))) {
      pushed = true;
    } else {
      dropped++;
    }
  }
  wake = pushed && Changed();
  in_mu_.Unlock();
  batch_.clear();  // the dropped ones give their chunk references back here
  for (size_t i = 0; i < dropped; i++)
    Log(std::string("<ipc>ChannelReadCallback addToInboundQueue err: ") + kInboundQueueFull);
  if (wake) in_cv_.notify_one();
  return false;
}

// ---- handling ----

// The handler of `ev`, its ticket given when ordered; null when the event
// is held for want of a handler. Called in arrival order.
EventProc* Dispatcher::Claim(Event& ev) {
  auto it = eventProc_.find(ev.header.event_type);
  if (it == eventProc_.end()) {
    Hold(std::move(ev));
    return nullptr;
  }
  if (ev.ordered) ev.ticket = next_ticket_++;
  return it->second;
}

// The next queued event that has a handler, alternating between the two
// queues when both hold one so neither starves; false when none is left.
bool Dispatcher::TakeQueued(Event* ev, EventProc** proc) {
  while (!jsonInbound_.Empty() || !protobufInbound_.Empty()) {
    bool json = protobufInbound_.Empty() || (!jsonInbound_.Empty() && (take_json_ = !take_json_));
    *ev = json ? jsonInbound_.Pop() : protobufInbound_.Pop();
    if ((*proc = Claim(*ev))) return true;
  }
  return false;
}

void Dispatcher::Hold(Event ev) {
  if (ev.chunk) {
    // Held events may wait long: their bodies must not pin read chunks.
    ev.own.reset(new uint8_t[ev.size]);
    std::memcpy(ev.own.get(), ev.data, ev.size);
    ev.data = ev.own.get();
    ev.chunk.Reset();
  }
  held_bytes_ += ev.size;
  held_.push_back(std::move(ev));
  while (held_.size() > opts_.HeldEventsMax || (held_bytes_ > kHeldBytesMax && held_.size() > 1)) {
    held_bytes_ -= held_.front().size;
    held_.pop_front();
  }
}

bool Dispatcher::Changed() {
  epoch_.fetch_add(1);
  return spinning_ == 0;
}

bool Dispatcher::ReaderFree() const { return read_wanted_ && !reader_taken_ && !read_ended_.load(); }

bool Dispatcher::HasWork() const {
  return (!jsonInbound_.Empty() || !protobufInbound_.Empty()) && handling_ < opts_.RoutineCountEvent;
}

bool Dispatcher::Ready() const { return stop_.load() || ReaderFree() || HasWork(); }

// Each task reads while the reader's part is free, else handles queued
// events, at most RoutineCountEvent of them in handlers at once.
void Dispatcher::EventRoutine(bool counted) {
  BlockSigpipe();  // handlers send, and senders may write themselves
  DataJson scratch;  // decoded records reuse its room
  bool exchange = false;  // the last work was a lone message of an exchange
  in_mu_.Lock();
  for (;;) {
    idle_++;
    if ((exchange || !one_cpu_) && !Ready() && opts_.SpinBeforeSleep.count() > 0 && spinning_ == 0) {
      // Awake a little before sleeping (one task at a time): a reader that
      // handles a lone message itself hands the reading to the spinning
      // task without a wake-up, and waking a sleeping thread on another
      // processor costs more than the whole round trip.
      const uint64_t seen = epoch_.load();
      spinning_++;
      in_mu_.Unlock();
      StayAwake(seen);
      in_mu_.LockSpinning();
      spinning_--;
    }
    while (!Ready()) in_cv_.wait(in_mu_);
    idle_--;
    if (stop_.load()) break;
    if (ReaderFree()) {
      reader_taken_ = true;
      bool more = HasWork() && Changed();
      in_mu_.Unlock();
      if (more) in_cv_.notify_one();  // the queued events go to another task
      exchange = Lead(scratch);
      in_mu_.LockSpinning();
      continue;
    }
    Event ev;
    EventProc* proc = nullptr;
    if (!TakeQueued(&ev, &proc)) continue;
    exchange = false;
    handling_++;
    // More queued and a task idle: it takes the next one meanwhile.
    bool more = HasWork() && idle_ > 0 && Changed();
    in_mu_.Unlock();
    if (more) in_cv_.notify_one();
    Process(std::move(ev), proc, scratch);
    in_mu_.LockSpinning();
    handling_--;
  }
  in_mu_.Unlock();
  if (counted) Log("<ipc>DispatcherEventRoutine  - stopped");
}

// Until epoch_ moves on from `seen`, at most SpinBeforeSleep. On a single
// processor the task yields instead, and gives up once a yield let another
// thread run with nothing changed: a task that kept the processor would hold
// up the very message it waits for. The reader's part handed to it then
// waits for the reader, back from its handler, to take it again, or for
// this task's next turn (it is still runnable), without a wake-up.
void Dispatcher::StayAwake(uint64_t seen) {
  auto now = std::chrono::steady_clock::now();
  const auto until = now + opts_.SpinBeforeSleep;
  while (epoch_.load() == seen && !stop_.load() && now < until) {
    CpuRelax();
    if (one_cpu_) {
      sched_yield();
      const auto after = std::chrono::steady_clock::now();
      if (after - now > kYieldRan) return;  // another thread had the processor
      now = after;
    } else {
      now = std::chrono::steady_clock::now();
    }
  }
}

// Handles an event, ordered ones in their turn; its body is given back after.
void Dispatcher::Process(Event ev, EventProc* proc, DataJson& scratch) {
  if (ev.ordered) {
    // Ordered events get consecutive tickets in arrival order, so the task
    // holding the lowest outstanding ticket never waits here.
    MutexLock lock(order_mu_);
    while (!stop_.load() && serving_ != ev.ticket) order_cv_.wait(order_mu_);
    if (stop_.load()) return;
  }
  HandleEvent(ev, proc, scratch);
  if (ev.ordered) FinishOrdered();
}

void Dispatcher::FinishOrdered() {
  {
    MutexLock lock(order_mu_);
    serving_++;
  }
  order_cv_.notify_all();
}

void Dispatcher::HandleEvent(const Event& ev, EventProc* proc, DataJson& scratch) {
  if (ev.header.data_type == DataType_Protobuf) {
    (void)proc->OnEventIPCProtobuf(node_, ev.header.event_type, ev.data, ev.size);  // results are not used
    return;
  }
  std::string_view body(reinterpret_cast<const char*>(ev.data), ev.size);
  if (Error e = DecodeDataJsonInto(side_, ev.header.event_type, body, scratch); !e.ok()) {
    Log("<ipc>DispatcherEventRoutine prepareDataJson err : " + e.Text());
    return;
  }
  (void)proc->OnEventIPCJson(node_, scratch);  // results are not used
}

}  // namespace qv::ipc
