#include "dispatcher.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <functional>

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
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void DrainSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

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
      outbound_(options.OutboundSizeQueue),
      jsonInbound_(options.InboundSizeQueue + kHeldMax),
      protobufInbound_(options.InboundSizeQueue + kHeldMax),
      channelReadPool_(PoolKeep(2 * options.InboundSizeQueue)),
      outboundPool_(PoolKeep(options.OutboundSizeQueue)),
      inboundEventPool_(PoolKeep(2 * options.InboundSizeQueue)),
      outboundEventPool_(PoolKeep(options.OutboundSizeQueue)) {
  for (uint16_t t : opts_.OrderedEventTypes) ordered_[t] = true;
}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start() {
  write_task_ = Thread("ipc-write", [this] { WriteRoutine(); });
  for (int i = 0; i < opts_.RoutineCountEvent; i++)
    event_tasks_.emplace_back("ipc-event-" + std::to_string(i), [this] { EventRoutine(); });
}

Error Dispatcher::StartChannelRead() {
  std::lock_guard lock(tasks_mu_);
  if (read_started_ || stop_.load()) return Error(kReadRunning);
  read_started_ = true;
  read_task_ = Thread("ipc-read", [this] { ReadRoutine(); });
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
  read_task_.Join();
  for (auto& t : event_tasks_) t.Join();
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
  {
    std::lock_guard lock(out_mu_);
    if (!stop_.load() && outbound_.Push(std::move(ev))) {
      out_cv_.notify_one();
      return Error();
    }
  }
  // Refused: the sequence number stays used.
  outboundPool_.Put(std::move(ev->outboundBuffer));
  ev->own.reset();
  outboundEventPool_.Put(std::move(ev));
  return Error(kOutboundQueueFull);
}

void Dispatcher::WriteRoutine() {
  BlockSigpipe();
  OutPtr last;
  for (;;) {
    if (last) {
      outboundPool_.Put(std::move(last->outboundBuffer));
      last->own.reset();
      outboundEventPool_.Put(std::move(last));
    }
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [&] { return stop_.load() || !outbound_.Empty(); });
      if (stop_.load()) break;
      last = outbound_.Pop();
    }
    if (!WriteFrame(*last)) break;
  }
  if (last) outboundEventPool_.Put(std::move(last));
  Log("<ipc>DispatcherWriteRoutine  - stopped");
}

// False when the channel was interrupted (the node is closing). The frame
// header goes into the room in front of the message and the whole frame
// leaves in as few writes as the pipe allows; the byte stream is the same as
// header first, message after.
bool Dispatcher::WriteFrame(const outboundEvent& ev) {
  uint8_t* frame = ev.eventData - kFrameHeaderSize;
  PutFrameHeader(frame, ev.size);
  const size_t total = kFrameHeaderSize + ev.size;
  size_t done = 0;
  Error err;
  while (done < total && err.ok()) {
    auto n = c_.PlatformWrite(frame + done, total - done);
    if (n.ok()) done += *n;
    else err = n.error();
  }
  size_t written = done > kFrameHeaderSize ? done - kFrameHeaderSize : 0;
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

void Dispatcher::ReadRoutine() {
  while (!stop_.load()) {
    uint8_t raw[kFrameHeaderSize] = {};
    bool eof = false;
    Error err = ReadFull(raw, kFrameHeaderSize, &eof);
    if (!err.ok()) {
      if (!eof && !err.Is(ErrInterrupted())) Log("<ipc>ReadRoutine readChannel err: " + err.Text());
      break;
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
      break;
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
      break;
    }
    ChannelReadCallback(std::move(pooled), std::move(own), dst, p);
  }
  Log("<ipc>ChannelReadRoutine  - stopped");
  read_ended_.store(true);
}

void Dispatcher::ChannelReadCallback(std::unique_ptr<Buffer> pooled, std::unique_ptr<uint8_t[]> own,
                                     const uint8_t* msg, size_t size) {
  if (size <= kMessageHeaderSize) {
    channelReadPool_.Put(std::move(pooled));
    return;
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
    return;
  }
  bool queued;
  {
    std::lock_guard lock(in_mu_);
    bool ordered = type == DataType_Json && ordered_[ev->header.event_type];
    ev->ordered = ordered;
    auto& ring = type == DataType_Json ? jsonInbound_ : protobufInbound_;
    queued = ring.Size() < opts_.InboundSizeQueue && ring.Push(std::move(ev));
  }
  if (!queued) {
    // Push leaves the record with us when the ring is full.
    Log(std::string("<ipc>ChannelReadCallback addToInboundQueue err: ") + kInboundQueueFull);
    Recycle(std::move(ev));
    return;
  }
  in_cv_.notify_one();
}

void Dispatcher::Recycle(EventPtr ev) {
  if (!ev) return;
  channelReadPool_.Put(std::move(ev->channelReadBuffer));
  ev->own.reset();
  ev->data = nullptr;
  inboundEventPool_.Put(std::move(ev));
}

// ---- handling ----

// Takes the next event, alternating between the two queues when both hold
// one so neither starves; null on stop. Ordered events get their ticket
// here, in the order they are taken, which is the order they arrived.
Dispatcher::EventPtr Dispatcher::TakeInbound(EventProc** proc) {
  std::unique_lock lock(in_mu_);
  for (;;) {
    in_cv_.wait(lock, [&] { return stop_.load() || !jsonInbound_.Empty() || !protobufInbound_.Empty(); });
    if (stop_.load()) return nullptr;
    bool json = protobufInbound_.Empty() || (!jsonInbound_.Empty() && (take_json_ = !take_json_));
    EventPtr ev = json ? jsonInbound_.Pop() : protobufInbound_.Pop();
    auto it = eventProc_.find(ev->header.event_type);
    if (it == eventProc_.end()) {
      Hold(std::move(ev));
      continue;
    }
    *proc = it->second;
    if (ev->ordered) ev->ticket = next_ticket_++;
    return ev;
  }
}

void Dispatcher::Hold(EventPtr ev) {
  held_bytes_ += ev->size;
  held_.push_back(std::move(ev));
  while (held_.size() > kHeldMax || (held_bytes_ > kHeldBytesMax && held_.size() > 1)) {
    held_bytes_ -= held_.front()->size;
    Recycle(std::move(held_.front()));  // the pools lock on their own
    held_.pop_front();
  }
}

void Dispatcher::EventRoutine() {
  for (;;) {
    EventProc* proc = nullptr;
    EventPtr ev = TakeInbound(&proc);
    if (!ev) break;
    if (ev->ordered) {
      // Ordered events were queued (FIFO) with consecutive tickets, so the
      // task holding the lowest outstanding ticket never waits here.
      std::unique_lock lock(order_mu_);
      order_cv_.wait(lock, [&] { return stop_.load() || serving_ == ev->ticket; });
      if (stop_.load()) {
        lock.unlock();
        Recycle(std::move(ev));
        break;
      }
    }
    HandleEvent(*ev, proc);
    if (ev->ordered) FinishOrdered(*ev);
    Recycle(std::move(ev));
  }
  Log("<ipc>DispatcherEventRoutine  - stopped");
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
