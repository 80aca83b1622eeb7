#include "qv/agent/openbsm/controller.h"

#include <unistd.h>

#include <thread>

#include "qv/agent/helper/go.h"
#include "qv/agent/log/logger.h"
#include "qv/task_group.h"

namespace qv::agent::openbsm {

namespace {

const log::Logger& Lg() { return log::BsmLogger(); }

const std::set<bsm::EventType> kFileRead = {3, 72};   // AUE_OPEN, AUE_OPEN_R
const std::set<bsm::EventType> kFileMove = {42, 80};  // AUE_RENAME, AUE_OPEN_RW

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

bool SignerDropped(const std::string& n) {
  if (n.rfind("com.drevanhold.quorvane", 0) == 0) return true;
  if (n.rfind("com.apple", 0) != 0) return false;
  return n != "com.apple.WebKit.Networking" && n != "com.apple.sharingd" && n != "com.apple.mail";
}

void Offer(const std::shared_ptr<EventQueue>& q, std::shared_ptr<EDLPEvent> e, const char* kind) {
  if (q == nullptr || !q->Offer(std::move(e))) Lg().Error(std::string("receiving channel of ") + kind + " is full");
}

}  // namespace

uint32_t ClassMaskFor(bool edlp, bool av) { return (edlp ? kEDLPClassMask : 0) | (av ? kAVClassMask : 0); }

std::optional<Routed> Route(const bsm::BSMRecord& r, uint32_t pid, uint32_t ppid) {
  std::shared_ptr<bsm::Subject32Token> s;
  std::shared_ptr<bsm::PathToken> p;
  std::shared_ptr<bsm::Header32Token> h;
  std::shared_ptr<bsm::AppleIdentityToken> id;
  std::optional<FileIdentity> file;
  for (const auto& t : r.Tokens) {
    if (auto x = bsm::TokenAs<bsm::Attribute32Token>(t)) file = FileIdentity{x->FileSystemID, x->FileSystemNodeID};
    if (auto x = bsm::TokenAs<bsm::Attribute64Token>(t)) file = FileIdentity{x->FileSystemID, x->FileSystemNodeID};
    if (auto x = bsm::TokenAs<bsm::Subject32Token>(t)) s = x;
    if (auto x = bsm::TokenAs<bsm::PathToken>(t)) p = x;
    if (auto x = bsm::TokenAs<bsm::Header32Token>(t)) h = x;
    if (auto x = bsm::TokenAs<bsm::AppleIdentityToken>(t)) id = x;
  }
  if (s && (s->ProcessID == pid || s->ProcessID == ppid)) return std::nullopt;
  if (id && SignerDropped(id->SignerID)) return std::nullopt;
  if (!(p && s && id)) return std::nullopt;
  Routed out{kFileRead.count(r.EventType) != 0, kFileMove.count(r.EventType) != 0,
             EDLPEvent{h ? h->EventType : bsm::EventType{0}, p, s, id, file}};
  if (!out.edlp && !out.av) return std::nullopt;
  return out;
}

// One run of the reader with fixed subscribers.
class Client : public jobmng::StandardDaemonJob {
 public:
  Client(int consumers, std::shared_ptr<EDLPSubscriber> edlp, std::shared_ptr<AVSubscriber> av)
      : StandardDaemonJob("OPENBSM_CLIENT_DAEMONJOB", 81),
        pid_(static_cast<uint32_t>(::getpid())),
        ppid_(static_cast<uint32_t>(::getppid())),
        consumers_(consumers < 1 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : consumers),
        edlp_(std::move(edlp)),
        av_(std::move(av)) {}

 protected:
  void Run(const Context& job) override {
    Lg().Debug("bsm client started");
    uint32_t mask = ClassMaskFor(edlp_ != nullptr, av_ != nullptr);
    if (edlp_) Lg().Debug("edlp subscriber enabled in bsm client");
    if (av_) Lg().Debug("av subscriber enabled in bsm client");
    if (ResetReader().ok()) {
      TaskGroup tasks(helper::LogTaskFailure);  // the producer and the consumers of this run
      std::string name = "bsm events producer";
      tasks.Go(name, helper::Logged(name, [job, mask] {
                 // Ending the scope stops the consumers and this client; the
                 // controller stays and a later subscriber change tries again.
                 Error err = bsm::ProduceEvents(job, mask);
                 if (!err.ok()) {
                   Lg().WithError(err).Error("failed to read audit events");
                   job.Cancel();
                 }
               }));
      for (int i = 0; i < consumers_; ++i) {
        name = "bsm events consumer - " + std::to_string(i);
        tasks.Go(name, helper::Logged(name, [this, job] { Consume(job); }));
      }
      job.Wait();
      tasks.Close();
    }
    Lg().Debug("bsm client stopped");
  }

 private:
  void Consume(const Context& job) {
    while (!job.Cancelled()) {
      auto q = bsm::ConsumeEvents();
      if (q == nullptr) return;
      auto rec = q->Take(job);
      if (!rec) return;
      if (!(*rec)->Err.ok()) {
        Lg().WithError((*rec)->Err).Error("failed to parse bsm events");
        continue;
      }
      auto routed = Route(**rec, pid_, ppid_);
      if (!routed) continue;
      if (edlp_ && routed->edlp) Offer(edlp_->EDLPChan(), std::make_shared<EDLPEvent>(routed->event), "EDLP");
      if (av_ && routed->av) Offer(av_->AVChan(), std::make_shared<EDLPEvent>(routed->event), "AV");
    }
  }

  const uint32_t pid_, ppid_;
  const int consumers_;
  const std::shared_ptr<EDLPSubscriber> edlp_;
  const std::shared_ptr<AVSubscriber> av_;
};

Controller::Controller(int consumer_nums)
    : StandardDaemonJob(kControllerJobName, kControllerPriority),
      consumer_nums_(consumer_nums),
      clients_(helper::LogTaskFailure) {}

Controller::~Controller() { Stop(); }

void Controller::Run(const Context& job_ctx) {
  {
    std::lock_guard lock(mu_);
    job_ctx_ = job_ctx;
  }
  if (!ResetReader().ok()) return;
  StartBSMClient();
  job_ctx.Wait();
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (client) client->Stop();
}

void Controller::StartBSMClient() {
  std::lock_guard lock(mu_);
  auto client = std::make_shared<Client>(consumer_nums_, edlp_, av_);
  client_ = client;
  Context ctx = job_ctx_;
  const std::string name = "bsm client";
  clients_.Go(name, helper::Logged(name, [client, ctx] { client->Start(ctx); }));
}

void Controller::Reset(const std::function<void()>& store) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
    if (client == nullptr || !client->IsRunning()) {
      store();
      return;
    }
  }
  client->Stop();
  if (!ResetReader().ok()) return;
  {
    std::lock_guard lock(mu_);
    store();
  }
  StartBSMClient();
}

void Controller::ResetEDLPSubscriber(std::shared_ptr<EDLPSubscriber> s) {
  Reset([&] { edlp_ = std::move(s); });
}
void Controller::ResetAVSubscriber(std::shared_ptr<AVSubscriber> s) {
  Reset([&] { av_ = std::move(s); });
}

}  // namespace qv::agent::openbsm
