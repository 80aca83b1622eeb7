/*
 * Runs the audit reader for the current subscribers and turns its records into events on their
 * queues. Controller starts one Client at a time; the Client's producer task keeps the reader
 * going while its consumer tasks take records, pass them through Route and offer the results to
 * the subscribers. A Client's subscribers and class mask never change, so a new subscriber means
 * stopping the old Client, storing the change and starting another. Contexts carry the stop signal
 * from the job to the client and its tasks, and a separate one reports that the client has
 * finished.
 */
#include "qv/agent/openbsm/controller.h"

#include <unistd.h>

#include <thread>

#include "qv/agent/helper/go.h"
#include "qv/agent/log/logger.h"
#include "qv/defer.h"
#include "qv/task_group.h"

namespace qv::agent::openbsm {

namespace {

const log::Logger& Lg() { return log::BsmLogger(); }

const std::set<bsm::EventType> kFileRead = {3, 72};   // AUE_OPEN, AUE_OPEN_R
const std::set<bsm::EventType> kFileMove = {42, 80};  // AUE_RENAME, AUE_OPEN_RW

// Passes the reader's own log lines to the BSM module logger at the matching level.
bsm::OpenBSMClientOption BsmLogger() {
  return bsm::WithLogger([](bsm::LogLevel level, const std::string& line) {
    switch (level) {
      case bsm::LogLevel::kDebug: Lg().Debug(line); break;
      case bsm::LogLevel::kInfo: Lg().Info(line); break;
      case bsm::LogLevel::kWarning: Lg().Warn(line); break;
      case bsm::LogLevel::kError: Lg().Error(line); break;
    }
  });
}

Error ResetReader() {
  Error err = bsm::ResetOpenBSMClient({BsmLogger()});
  if (!err.ok()) Lg().WithError(err).Error("failed to reset openbsm");
  return err;
}

// True when events from this signer are to be left out. Of the names starting with com.apple only
// the three listed here are kept: com.apple.mail passes, com.apple.finder does not. Names with
// neither prefix are kept.
bool SignerDropped(const std::string& n) {
  if (n.rfind("com.drevanhold.quorvane", 0) == 0) return true;
  if (n.rfind("com.apple", 0) != 0) return false;
  return n != "com.apple.WebKit.Networking" && n != "com.apple.sharingd" && n != "com.apple.mail";
}

void Offer(const std::shared_ptr<EventQueue>& q, std::shared_ptr<EDLPEvent> e, const char* kind) {
  if (q == nullptr || q->Closed()) {
    // The subscriber let go of its queue: the event has nowhere to go.
    Lg().Error(std::string("failed to send event to receiving channel of ") + kind + ", error: " +
               (q == nullptr ? "no queue" : "send on closed channel"));
    return;
  }
  // The queue may close between the test above and this call, so a refusal is checked again to
  // tell a closed queue from a full one. Either way the event is dropped and logged.
  if (q->Offer(std::move(e))) return;
  if (q->Closed()) {
    Lg().Error(std::string("failed to send event to receiving channel of ") + kind + ", error: send on closed channel");
  } else {
    Lg().Error(std::string("receiving channel of ") + kind + " is full");
  }
}

std::string Seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives 50 + 1000, then "050", and
  // so 1.050s. Whole seconds have no fraction, as in 1s.
  return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 + 1000).substr(1) : "") + "s";
}

}  // namespace

// The AV mask already contains the EDLP bit, so both together give 0x33, the same as AV alone.
uint32_t ClassMaskFor(bool edlp, bool av) { return (edlp ? kEDLPClassMask : 0) | (av ? kAVClassMask : 0); }

std::optional<Routed> Route(const bsm::BSMRecord& r, uint32_t pid, uint32_t ppid) {
  std::shared_ptr<bsm::Subject32Token> s;
  std::shared_ptr<bsm::PathToken> p;
  std::shared_ptr<bsm::Header32Token> h;
  std::shared_ptr<bsm::AppleIdentityToken> id;
  std::optional<FileIdentity> file;
  // If a record has several tokens of one kind, the last one wins.
  for (const auto& t : r.Tokens) {
    if (auto x = bsm::TokenAs<bsm::Attribute32Token>(t)) file = FileIdentity{x->FileSystemID, x->FileSystemNodeID};
    if (auto x = bsm::TokenAs<bsm::Attribute64Token>(t)) file = FileIdentity{x->FileSystemID, x->FileSystemNodeID};
    if (auto x = bsm::TokenAs<bsm::Subject32Token>(t)) s = x;
    if (auto x = bsm::TokenAs<bsm::PathToken>(t)) p = x;
    if (auto x = bsm::TokenAs<bsm::Header32Token>(t)) h = x;
    if (auto x = bsm::TokenAs<bsm::AppleIdentityToken>(t)) id = x;
  }
  // Leaves out what this process and its parent do themselves, so the agent's own file access does
  // not come back to it as events.
  if (s && (s->ProcessID == pid || s->ProcessID == ppid)) return std::nullopt;
  if (id && SignerDropped(id->SignerID)) return std::nullopt;
  // Path, subject and identity are all required, so subscribers can use those three pointers
  // without a null test. The header and the attributes may be absent.
  if (!(p && s && id)) return std::nullopt;
  // The record's type picks the receiver: 72 goes to EDLP and 42 to AV. The two sets share no
  // type, so a record feeds at most one kind. The type stored in the event comes from the header
  // token, or is 0 without one.
  Routed out{kFileRead.count(r.EventType) != 0, kFileMove.count(r.EventType) != 0,
             EDLPEvent{h ? h->EventType : bsm::EventType{0}, p, s, id, file}};
  if (!out.edlp && !out.av) return std::nullopt;
  return out;
}

// One run of the reader with fixed subscribers.
class Client : public jobmng::StandardDaemonJob {
 public:
  Client(const ControllerOptions& opts, std::shared_ptr<EDLPSubscriber> edlp, std::shared_ptr<AVSubscriber> av,
         std::shared_ptr<std::atomic<bool>> receiving)
      : StandardDaemonJob("OPENBSM_CLIENT_DAEMONJOB", 81),
        opts_(opts),
        pid_(static_cast<uint32_t>(::getpid())),
        ppid_(static_cast<uint32_t>(::getppid())),
        consumers_(opts.consumers < 1 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                                      : opts.consumers),
        edlp_(std::move(edlp)),
        av_(std::move(av)),
        receiving_(std::move(receiving)) {}

 protected:
  void Run(const Context& job) override {
    if (job.Cancelled()) return;  // stopped before it began
    Lg().Debug("bsm client started");
    uint32_t mask = ClassMaskFor(edlp_ != nullptr, av_ != nullptr);
    if (edlp_) Lg().Debug("edlp subscriber enabled in bsm client");
    if (av_) Lg().Debug("av subscriber enabled in bsm client");
    (void)ResetReader();  // logged; a reader still busy is waited out by the producer's retries
    TaskGroup tasks(helper::LogTaskFailure);  // the producer and the consumers of this run
    std::string name = "bsm events producer";
    tasks.Go(name, helper::Logged(name, [this, job, mask] { Produce(job, mask); }));
    for (int i = 0; i < consumers_; ++i) {
      name = "bsm events consumer - " + std::to_string(i);
      tasks.Go(name, helper::Logged(name, [this, job] { Consume(job); }));
    }
    // The producer and the consumers watch this same context, so they are already on their way out
    // when Close is called.
    job.Wait();
    tasks.Close();
    Lg().Debug("bsm client stopped");
  }

 private:
  // Runs the reader until the client ends. A pipe that cannot be opened or
  // set up, or a reader another run still holds, is tried again after a
  // pause that doubles up to max_retry; the first success after failures is
  // logged, and the pause starts small again.
  void Produce(const Context& job, uint32_t mask) {
    auto pause = opts_.first_retry;
    int failures = 0;
    while (!job.Cancelled()) {
      bool opened = false;
      // The callback marks the moment the pipe is open, while the call itself goes on reading.
      // What follows it runs once reading has ended or could not begin.
      Error err = bsm::ProduceEvents(job, mask, [&] {
        opened = true;
        receiving_->store(true);
        if (failures > 0) {
          Lg().Info("audit pipe open again after " + std::to_string(failures) + " failed attempts");
        }
        failures = 0;
      });
      receiving_->store(false);
      if (job.Cancelled()) return;
      // Returning without an error while the job still runs is treated as a busy reader, so it is
      // logged and retried like any other failure.
      if (err.ok()) err = bsm::ErrAuditDeviceBusy();  // returned at once: another run holds the reader
      // A run that did open the pipe starts again from the shortest pause. With the default
      // options, failures in a row wait 1, 2, 4, 8, 16, 32 and then 60 seconds.
      if (opened) pause = opts_.first_retry;
      ++failures;
      Lg().WithError(err).Error("failed to read audit events, trying again in " + Seconds(pause));
      // A true result ends the producer, so a stop does not have to wait out a long pause.
      if (opts_.clock->Sleep(pause, job)) return;
      pause = std::min(pause * 2, opts_.max_retry);
    }
  }

  // Several tasks run this loop at once, so events may reach a subscriber in a different order
  // from their records.
  void Consume(const Context& job) {
    while (!job.Cancelled()) {
      auto q = bsm::ConsumeEvents();
      if (q == nullptr) return;
      auto rec = q->Take(job);
      if (!rec) return;
      // A record that could not be parsed costs only itself; the task goes on with the next.
      if (!(*rec)->Err.ok()) {
        Lg().WithError((*rec)->Err).Error("failed to parse bsm events");
        continue;
      }
      auto routed = Route(**rec, pid_, ppid_);
      if (!routed) continue;
      // The queue is asked for anew with each event, so a subscriber may change it or return null,
      // which Offer logs.
      if (edlp_ && routed->edlp) Offer(edlp_->EDLPChan(), std::make_shared<EDLPEvent>(routed->event), "EDLP");
      if (av_ && routed->av) Offer(av_->AVChan(), std::make_shared<EDLPEvent>(routed->event), "AV");
    }
  }

  const ControllerOptions opts_;
  const uint32_t pid_, ppid_;
  const int consumers_;
  const std::shared_ptr<EDLPSubscriber> edlp_;
  const std::shared_ptr<AVSubscriber> av_;
  const std::shared_ptr<std::atomic<bool>> receiving_;
};

Controller::Controller(int consumer_nums) : Controller(ControllerOptions{.consumers = consumer_nums}) {}

Controller::Controller(ControllerOptions opts)
    : StandardDaemonJob(kControllerJobName, kControllerPriority), opts_(opts), clients_(helper::LogTaskFailure) {}

// Stops the job while the members that Run uses still exist. clients_ is declared last and so is
// destroyed first, before the state its tasks share.
Controller::~Controller() { Stop(); }

void Controller::Run(const Context& job_ctx) {
  {
    // Held until the client has started, so a subscriber change falls wholly before or wholly
    // after this step. One that came earlier has only stored its subscriber, which StartBSMClient
    // now picks up.
    MutexLock r(reset_mu_);
    {
      MutexLock lock(mu_);
      job_ctx_ = job_ctx;
      running_ = true;
    }
    (void)ResetReader();  // logged; the client waits a busy reader out
    StartBSMClient();
  }
  // Waits without reset_mu_; holding it here would block subscriber changes for as long as the job
  // runs.
  job_ctx.Wait();
  MutexLock r(reset_mu_);
  StopBSMClient();
  MutexLock lock(mu_);
  running_ = false;
}

void Controller::StartBSMClient() {
  MutexLock lock(mu_);
  // Does nothing before Run has begun or once the job is ending, so a late subscriber change
  // cannot start a client that nobody would stop.
  if (!running_ || job_ctx_.Cancelled()) return;
  auto client = std::make_shared<Client>(opts_, edlp_, av_, receiving_);
  Context ctx = job_ctx_.Child();
  // Hangs off Background and not the job: as a child of job_ctx_ it would end together with the
  // job, and StopBSMClient would stop waiting while the client was still running.
  Context done = Context::Background().Child();
  client_ = client;
  client_ctx_ = ctx;
  client_done_ = done;
  const std::string name = "bsm client";
  // The task holds its own reference to the client, which keeps it alive after StopBSMClient has
  // let go of client_.
  clients_.Go(name, helper::Logged(name, [client, ctx, done] {
                // Signals done on every way out of the task; without it StopBSMClient would wait
                // forever.
                Defer ended([done] { done.Cancel(); });
                client->Start(ctx);
              }));
}

// Returns only when the client's Start has returned. The contexts are copied under mu_ so that the
// wait can happen without it, and clearing client_ makes a second call do nothing.
void Controller::StopBSMClient() {
  Context ctx = Context::Background(), done = Context::Background();
  {
    MutexLock lock(mu_);
    if (client_ == nullptr) return;
    ctx = client_ctx_;
    done = client_done_;
    client_.reset();
  }
  // The client's Start may not have begun yet: ending its scope first makes
  // it return at once whenever it does.
  ctx.Cancel();
  done.Wait();
}

// The old client is gone before the reader is reset and the next one started, so two clients never
// compete for the reader. Before Run has begun, there is no client to stop and only the store
// takes effect.
void Controller::Reset(const std::function<void()>& store) {
  MutexLock r(reset_mu_);
  StopBSMClient();
  {
    MutexLock lock(mu_);
    store();
  }
  (void)ResetReader();  // logged; the new client waits a busy reader out
  StartBSMClient();
}

void Controller::ResetEDLPSubscriber(std::shared_ptr<EDLPSubscriber> s) {
  // Reset calls this with mu_ held, but the thread safety analysis cannot see that through
  // std::function, so it is switched off here. A null subscriber removes the current one, and the
  // next client leaves its classes out of the mask.
  Reset([&]() QV_NO_THREAD_SAFETY_ANALYSIS { edlp_ = std::move(s); });
}
void Controller::ResetAVSubscriber(std::shared_ptr<AVSubscriber> s) {
  Reset([&]() QV_NO_THREAD_SAFETY_ANALYSIS { av_ = std::move(s); });
}

}  // namespace qv::agent::openbsm
