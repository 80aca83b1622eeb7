/*
 * Runs the process-wide audit reader. A client claims its running flag, opens the pipe, sets the
 * event masks and starts a thread that cuts the pipe's bytes into records and offers them to the
 * client's queue. The calling thread meanwhile waits for the context to end, then joins the
 * reader. The reading loop closes the queue as it ends, and a reset puts a new client with a new
 * queue in place, so consumers must fetch the queue through the current client.
 */
#include <atomic>
#include <cstdio>
#include <mutex>

#include "qv/bsm/reader.h"
#include "qv/auditpipe/auditpipe.h"
#include "qv/thread.h"

namespace qv::bsm {
namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
  }
  return "info";
}

// Until the agent hands its own logger: text lines on standard error at
// info level, tagged with the module.
void DefaultLog(LogLevel level, const std::string& text) {
  if (level == LogLevel::kDebug) return;
  std::fprintf(stderr, "level=%s module=OPENBSM msg=\"%s\"\n", LevelName(level), text.c_str());
}

// Codes without a case of their own, such as 1, 3 and 4, all give "unknown error".
Error PreselectError(int code) {
  switch (code) {
    case 0: return {};
    case 2: return Error("failed to set the audit pipe mode to local");
    case 5: return Error("failed to set the attributable events preselection mask");
    case 6: return Error("failed to set the non-attributable events preselection mask");
    default: return Error("unknown error");
  }
}

Error RefreshAuditFlags(int fd, uint32_t flags, uint32_t naflags) {
  return PreselectError(auditpipe::RefreshAuditCfg(fd, flags, naflags));
}

}  // namespace

class BsmClient {
 public:
  BsmClient() = default;
  // Takes no lock although the reading thread calls log_; ResetOpenBSMClient applies options
  // before the new client becomes visible to others.
  void SetLogger(LogHook hook) { log_ = std::move(hook); }
  bool IsRunning() const { return running_.load() == 1; }
  std::shared_ptr<RecordQueue> Events() const { return events_; }
  Error Produce(const Context& ctx, uint32_t flags, uint32_t naflags, const std::function<void()>& opened);

 private:
  void ReadLoop(const Context& ctx, int fd);

  std::atomic<uint32_t> running_{0};
  std::shared_ptr<RecordQueue> events_ = std::make_shared<RecordQueue>(kEventsBufferLen);
  LogHook log_ = DefaultLog;
};

Error BsmClient::Produce(const Context& ctx, uint32_t flags, uint32_t naflags,
                         const std::function<void()>& opened) {
  uint32_t idle = 0;
  // Only one caller moves the flag from 0 to 1; a second one returns here with no error and
  // without calling opened.
  if (!running_.compare_exchange_strong(idle, 1)) return {};
  // Clears the flag on every return path, failures included. Being declared before pipe, it is
  // destroyed after it, so the client counts as running until the pipe object is gone.
  struct ClearRunning {
    std::atomic<uint32_t>& r;
    ~ClearRunning() {
      uint32_t one = 1;
      r.compare_exchange_strong(one, 0);
    }
  } clear{running_};

  auto pipe = auditpipe::OpenPipe();
  if (!pipe.ok()) return ErrOpenAuditDeviceFailed().Wrap(pipe.error().Text());
  if (Error e = RefreshAuditFlags((*pipe)->fd(), flags, naflags); !e.ok()) return ErrRefreshAuditFlagsFailed().Wrap(e.Text());
  if (opened) opened();

  // The reading task is joined before the pipe closes, so it never reads a
  // descriptor number that was closed and handed out again.
  Thread reader("bsm pipe reader", [this, ctx, fd = (*pipe)->fd()] { ReadLoop(ctx, fd); });
  ctx.Wait();
  reader.Join();
  return {};
}

void BsmClient::ReadLoop(const Context& ctx, int fd) {
  FdSource src(fd, ctx.WakeFd());
  RecordStream records(src, [this](const std::string& line) { log_(LogLevel::kWarning, line); });
  constexpr std::chrono::milliseconds kFirstPause{50}, kMaxPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  while (!ctx.Cancelled()) {
    auto rec = std::make_shared<BSMRecord>(records.Next());
    // A cancelled wait comes back as a record holding ErrReadCancelled; leaving here keeps it out
    // of the queue.
    if (ctx.Cancelled()) break;
    // Records whose Err is set are queued too, so consumers must check it. A refused record is
    // dropped and reading goes on.
    if (!events_->Offer(rec)) log_(LogLevel::kError, "receiving channel of audit events is full");
    // End of input or a read error is not retried at once: pause, growing
    // to a second, so a broken source cannot spin the task.
    if (src.TakeInputFailure()) {
      if (ctx.WaitFor(pause)) break;
      // Failures in a row wait 50, 100, 200, 400, 800 and then 1000 ms, as 1600 is capped.
      pause = std::min(pause * 2, kMaxPause);
    } else {
      pause = kFirstPause;
    }
  }
  events_->Close();
}

namespace {

// Guards the g_client pointer, not the client behind it.
std::mutex g_client_mu;
std::shared_ptr<BsmClient> g_client = std::make_shared<BsmClient>();

// The returned copy keeps the client alive for its user even when a reset replaces g_client
// meanwhile.
std::shared_ptr<BsmClient> Current() {
  std::lock_guard lock(g_client_mu);
  return g_client;
}

}  // namespace

OpenBSMClientOption WithLogger(LogHook hook) {
  return [hook = std::move(hook)](BsmClient& c) { c.SetLogger(hook); };
}

Error ResetOpenBSMClient(const std::vector<OpenBSMClientOption>& options) {
  std::lock_guard lock(g_client_mu);
  if (g_client->IsRunning()) return ErrAuditDeviceBusy();
  auto next = std::make_shared<BsmClient>();
  for (const auto& opt : options) opt(*next);
  g_client = std::move(next);
  return {};
}

Error ProduceEvents(const Context& ctx, uint32_t class_mask, const std::function<void()>& opened) {
  return Current()->Produce(ctx, class_mask, class_mask, opened);
}

std::shared_ptr<RecordQueue> ConsumeEvents() { return Current()->Events(); }

}  // namespace qv::bsm
