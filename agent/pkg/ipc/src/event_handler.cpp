#include "qv/agent/ipc/event_handler.h"

#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "qv/agent/g/context.h"
#include "qv/agent/log/logger.h"

namespace qv::agent::ipc {

namespace wire = ::qv::ipc;

namespace {
const log::Logger& Lg() { return log::IpcLogger(); }

// The session as JSON for the debug line, cookie values left out.
std::string SessionForLog(const wire::DataJson_UpdateUserToken& s) {
  nlohmann::json cookies = nlohmann::json::array();
  for (const auto& c : s.Cookie) {
    cookies.push_back({{"Name", c.Name}, {"Path", c.Path}, {"Domain", c.Domain}, {"Expires", c.Expires},
                       {"MaxAge", c.MaxAge}, {"Secure", c.Secure}, {"HttpOnly", c.HttpOnly}, {"SameSite", c.SameSite}});
  }
  return nlohmann::json{{"Domain", s.Domain}, {"DeviceId", s.DeviceId}, {"Version", s.Version},
                        {"Build", s.Build},   {"Logout", s.Logout},     {"Cookie", cookies}}
      .dump();
}
}  // namespace

const Error& ErrCreateDaemonJob() {
  static const Error e("failed to create ipc daemon job");
  return e;
}

EventHandlerDaemonJob::EventHandlerDaemonJob(jobmng::JobManager& jobs, EventHandlerOptions opts)
    : StandardDaemonJob(kEventHandlerJobName, kEventHandlerPriority), jobs_(jobs), opts_(std::move(opts)) {}

EventHandlerDaemonJob::~EventHandlerDaemonJob() {
  if (node_ != nullptr) (void)node_->Close();  // end of life: nothing left to report to
}

Result<std::shared_ptr<EventHandlerDaemonJob>> EventHandlerDaemonJob::New(jobmng::JobManager& jobs,
                                                                          EventHandlerOptions opts) {
  for (int fd : {opts.read_fd, opts.write_fd}) {
    if (::fcntl(fd, F_GETFD) < 0) {
      return ErrCreateDaemonJob().Wrap("failed to open /proc/self/fd/" + std::to_string(fd));
    }
  }
  std::shared_ptr<EventHandlerDaemonJob> job(new EventHandlerDaemonJob(jobs, std::move(opts)));
  auto node = wire::CreateNode(std::vector<int>{job->opts_.read_fd, job->opts_.write_fd}, true);
  if (!node.ok()) return ErrCreateDaemonJob().Wrap(node.error().Text());
  job->node_ = std::move(*node);
  for (uint16_t t : {wire::Event_ChildToParent_Heartbeat, wire::Event_ParentToChild_Quit,
                     wire::Event_ParentToChild_UpdateUserToken, wire::Event_ParentToChild_UpdateCompanyInfo}) {
    Error err = job->node_->RegisterEventProc(t, job.get(), true);
    if (!err.ok()) return ErrCreateDaemonJob().Wrap(err.Text());
  }
  return job;
}

void EventHandlerDaemonJob::Send(uint16_t type, const char* failure) {
  Error err = node_->SendDataJson(type);
  if (!err.ok()) Lg().WithError(err).Error(failure);
}

void EventHandlerDaemonJob::Run(const Context& job_ctx) {
  Send(wire::Event_ChildToParent_Started, "failed to send child process start event to parent process");
  while (!job_ctx.WaitFor(opts_.heartbeat)) {
    Lg().Debug("send child process heartbeat event to parent process");
    Send(wire::Event_ChildToParent_Heartbeat, "failed to send child process heartbeat event to parent process");
  }
  Send(wire::Event_ChildToParent_Quit, "failed to send child process quit event to parent process");
}

Error EventHandlerDaemonJob::OnEventIPCJson(wire::Node&, const wire::DataJson& event) {
  switch (event.EventType) {
    case wire::Event_ChildToParent_Heartbeat:
      Lg().Debug("receive heartbeat from parent process");
      break;
    case wire::Event_ParentToChild_Quit:
      OnQuit();
      break;
    case wire::Event_ParentToChild_UpdateUserToken:
      if (const auto* s = std::get_if<wire::DataJson_UpdateUserToken>(&event.Data)) {
        OnUserSession(*s);
      } else {
        Lg().Error("invalid data format in Event_ParentToChild_UpdateUserToken event");
      }
      break;
    case wire::Event_ParentToChild_UpdateCompanyInfo:
      if (const auto* c = std::get_if<wire::DataJson_CompanyInfo>(&event.Data)) {
        OnCompanyInfo(*c);
      } else {
        Lg().Error("invalid data format in Event_ParentToChild_UpdateCompanyInfo event");
      }
      break;
    default:
      break;
  }
  return {};
}

void EventHandlerDaemonJob::OnQuit() {
  Lg().Info("receive quit notification from parent process");
  jobs_.StopCronJobSchedule();
  jobs_.IterDaemonJob([&](const std::string& name, const std::shared_ptr<jobmng::DaemonJob>& job) {
    if (name != kEventHandlerJobName) job->Stop();
    return true;
  });
  if (opts_.exit_process) opts_.exit_process(1);
}

std::chrono::system_clock::time_point CookieExpiry(int64_t unix_seconds) {
  using Clock = std::chrono::system_clock;
  constexpr auto kMost = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  constexpr auto kLeast = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
  return Clock::time_point(std::chrono::seconds(std::clamp<int64_t>(unix_seconds, kLeast, kMost)));
}

void EventHandlerDaemonJob::OnUserSession(const wire::DataJson_UpdateUserToken& s) {
  if (log::GetLevel() >= log::Level::kDebug) {
    Lg().Debug("receive user session from parent process, " + SessionForLog(s));
  }
  g::ParentProcCtx ctx;
  ctx.Domain = s.Domain;
  ctx.DeviceID = s.DeviceId;
  ctx.QuorVaneVersion = s.Version;
  ctx.QuorVaneBuild = s.Build;
  ctx.IsLogin = !s.Logout;
  for (const auto& c : s.Cookie) {
    ctx.Cookies.push_back(g::Cookie{c.Name, c.Value, c.Path, c.Domain,
                                    CookieExpiry(c.Expires), c.MaxAge,
                                    c.Secure, c.HttpOnly, static_cast<int>(c.SameSite)});
  }
  Error err = ctx.Validate();
  if (!err.ok()) {
    Lg().WithError(err).Error("invalid user token");
    return;
  }
  bool now_login = ctx.IsLogin;
  auto prev = g::SwapParentProcCtx(std::move(ctx));
  if (prev->IsLogin == now_login) return;
  Lg().Info(std::string("login state changed to ") + (now_login ? "logged in" : "logged out") + ", run sync jobs");
  {
    MutexLock lock(ca_mu_);
    if (now_login) synced_with_ = trusted_cas_;
    else synced_with_.reset();
    ++syncs_running_;
  }
  RunLoginSyncJobs();
}

// Runs the sync jobs, and again while CAs newer than the run's arrived
// during it; the caller has counted the run in syncs_running_.
void EventHandlerDaemonJob::RunLoginSyncJobs() {
  for (;;) {
    for (const auto& name : kLoginSyncJobs) jobs_.DoCronJobOnce(name);
    {
      MutexLock lock(ca_mu_);
      if (!TakeNewCAs()) {
        --syncs_running_;
        return;
      }
    }
    Lg().Info("company CAs arrived during the login sync, run sync jobs again");
  }
}

// True once for CAs that differ from those the last login sync started with.
bool EventHandlerDaemonJob::TakeNewCAs() {
  if (!synced_with_ || *synced_with_ == trusted_cas_) return false;
  synced_with_ = trusted_cas_;
  return true;
}

void EventHandlerDaemonJob::OnCompanyInfo(const wire::DataJson_CompanyInfo& c) {
  if (log::GetLevel() >= log::Level::kDebug) {
    nlohmann::json j{{"Code", c.Code},
                     {"Name", c.Name},
                     {"Domain", c.Domain},
                     {"SoftwarePublicKey", c.SoftwarePublicKey},
                     {"SelfSignedCA", c.SelfSignedCA},
                     {"EnableSoftwarePublicKey", c.EnableSoftwarePublicKey},
                     {"EnableSelfSignedCA", c.EnableSelfSignedCA}};
    Lg().Debug("receive company info from parent process, " + j.dump());
  }
  if (!c.EnableSelfSignedCA || !opts_.set_trusted_ca) return;
  {
    // Handed on under the lock, so that a login sync records the CAs it
    // really starts with.
    MutexLock lock(ca_mu_);
    opts_.set_trusted_ca(c.SelfSignedCA);
    trusted_cas_ = c.SelfSignedCA;
    if (syncs_running_ > 0 || !TakeNewCAs()) return;  // a running sync sees them when it ends
    ++syncs_running_;
  }
  Lg().Info("company CAs arrived after the login sync, run sync jobs again");
  RunLoginSyncJobs();
}

}  // namespace qv::agent::ipc
