// The agent's end of the pipe link to its parent service (descriptors 3 and
// 4): tells the parent it started, beats every 10 s, says goodbye when
// stopped; applies the login session, the company's trusted CAs and the quit
// request the parent sends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/agent/jobmng/manager.h"
#include "qv/ipc/node.h"
#include "qv/mutex.h"

namespace qv::agent::ipc {

inline constexpr const char* kEventHandlerJobName = "IPC_EVENT_HANDLER_DAEMONJOB";
inline constexpr int64_t kEventHandlerPriority = 97;

const Error& ErrCreateDaemonJob();  // "failed to create ipc daemon job"

// The cron jobs a change of the login state runs at once, in this order.
// A cookie's expiry (Unix seconds from the parent) as a clock time, held
// within what the clock can represent (its nanoseconds run out in 2262): a
// far-future expiry such as the year 9999 stays in the far future, and the
// "no expiry" value of year 1 in the far past, instead of wrapping round.
std::chrono::system_clock::time_point CookieExpiry(int64_t unix_seconds);

inline const std::vector<std::string> kLoginSyncJobs = {"WATERMARK_CFG_SYNC_CRONJOB", "DLP_CFG_SYNC_CRONJOB",
                                                        "AV_CFG_SYNC_CRONJOB", "DEVICE_TOKEN_SYNC_CRONJOB"};

struct EventHandlerOptions {
  int read_fd = 3;
  int write_fd = 4;
  std::chrono::milliseconds heartbeat{10000};
  // Ends the process after a quit request (start-up passes _exit).
  std::function<void(int code)> exit_process;
  // Receives the company's self-signed CAs when they are enabled.
  std::function<void(const std::vector<std::string>& pems)> set_trusted_ca;
};

class EventHandlerDaemonJob : public jobmng::StandardDaemonJob, public ::qv::ipc::EventProc {
 public:
  static Result<std::shared_ptr<EventHandlerDaemonJob>> New(jobmng::JobManager& jobs, EventHandlerOptions opts);
  ~EventHandlerDaemonJob() override;

  Error OnEventIPCJson(::qv::ipc::Node& node, const ::qv::ipc::DataJson& event) override;
  Error OnEventIPCProtobuf(::qv::ipc::Node&, uint16_t, const uint8_t*, size_t) override { return {}; }

 protected:
  void Run(const Context& job_ctx) override;

 private:
  EventHandlerDaemonJob(jobmng::JobManager& jobs, EventHandlerOptions opts);
  void OnQuit();
  void OnUserSession(const ::qv::ipc::DataJson_UpdateUserToken& s);
  void OnCompanyInfo(const ::qv::ipc::DataJson_CompanyInfo& c);
  void Send(uint16_t type, const char* failure);
  void RunLoginSyncJobs();
  bool TakeNewCAs() QV_REQUIRES(ca_mu_);

  jobmng::JobManager& jobs_;
  EventHandlerOptions opts_;
  std::unique_ptr<::qv::ipc::Node> node_;  // kept for the life of the process

  // The parent sends the session before the company information, so the
  // sync a login starts can run before the company's CAs are trusted and
  // fail; the CAs' arrival runs it again, once for each new set of CAs. A
  // login sync still running when they arrive runs itself again when it
  // ends, so that the other event task stays free for the parent's events.
  // ca_mu_ guards the three (taken alone, never while a sync runs).
  Mutex ca_mu_;
  std::vector<std::string> trusted_cas_ QV_GUARDED_BY(ca_mu_);  // the last CAs handed on
  // The CAs the last login sync started with; empty while logged out.
  std::optional<std::vector<std::string>> synced_with_ QV_GUARDED_BY(ca_mu_);
  int syncs_running_ QV_GUARDED_BY(ca_mu_) = 0;
};

}  // namespace qv::agent::ipc
