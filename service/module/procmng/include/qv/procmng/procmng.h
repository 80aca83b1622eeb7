// The running-process policy check: the management server names processes
// that must run (required) or must not (forbidden), by executable name, by
// code-signing authority or by both; the check lists the running processes,
// matches them, keeps the alarms for the desktop client and reports them.
//
// Lock order: ProcMng::mu_ before Service::cache_mu_; nothing else is held
// while either is taken, and neither is held during a check.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/task_group.h"
#include "qv/thread_annotations.h"

namespace qv::procmng {

// A policy entry, and an alarm.
struct ProcessData {
  std::string ID;
  bool ShouldInstall = false;  // true: required; false: forbidden
  std::string Signature;       // the leaf signing authority
  std::string Name;            // executable file name
  int64_t Level = 0;
  std::string Path;
};
struct ProcessPolicyData {
  bool IsActive = false;  // decoded, not consulted
  std::vector<ProcessData> AlarmProcessList;
};
struct ProcessAlarmData {
  std::vector<ProcessData> ProcessList;
};

// JSON keys as the server writes them; keys match without regard to case, a
// member of the wrong type is an error.
nlohmann::ordered_json ToJson(const ProcessData& d);
nlohmann::ordered_json ToJson(const ProcessAlarmData& d);  // an empty list as []
Result<ProcessPolicyData> DecodePolicy(const nlohmann::json& v);

// Errors callers test for with Is(); the two fetch/report ones come wrapped
// as "<cause>: <this text>".
const Error& ErrNotRunning();          // "module procmng is not running"
const Error& ErrFetchProcessPolicy();  // "failed to fetch process ctrl policy"
const Error& ErrReportProcessAlarm();  // "failed to report process alarm"

// Cache key of the last good policy in the configuration.
inline constexpr char kPolicyCache[] = "process.policy";

class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual Result<ProcessPolicyData> FetchProcessPolicy(const Context& ctx) = 0;
  virtual Error ReportProcessAlarm(const Context& ctx, const ProcessAlarmData& alarms) = 0;
};
// Over the management API; the policy falls back to the cached one.
std::shared_ptr<APIClient> NewRemoteAPIClient();

// A running process as listed.
struct LocalProcessInfo {
  long PID = 0;
  std::string ExecutablePath;
  std::string ProcessName;  // the kernel's short command name
  std::string ProcessUser;  // account name; empty when unknown
};

// Running processes, those whose executable's base name is in `names` when
// given (exact comparison; the base name of an empty path is "."). An
// unreadable table is an error.
Result<std::vector<LocalProcessInfo>> ScanAndFilterProcess(const std::optional<std::set<std::string>>& names,
                                                           const std::string& proc_root = "/proc");

// The leaf authority of codesign -dvvv output: the rest of the first line
// that begins with "Authority=" (may be empty); "get codesign failed" when
// no line does (an ad-hoc signature).
Result<std::string> ParseCodeSignAuthority(std::string_view output);
// Runs /usr/bin/codesign -dvvv on `path` (from the tool root) with a time
// limit; its non-zero exit (unsigned, vanished), the limit or cancelling
// `ctx` is an error.
Result<std::string> GetCodeSignAuthority(const std::string& path, std::chrono::milliseconds limit,
                                         const Context& ctx = Context::Background());

struct Options {
  using ListFn = std::function<Result<std::vector<LocalProcessInfo>>(const std::optional<std::set<std::string>>&)>;
  // The signer ends early with an error once `ctx` is cancelled.
  using SignerFn = std::function<Result<std::string>(const Context& ctx, const std::string& path)>;
  std::shared_ptr<APIClient> api;  // required
  // The process table and the signer; the defaults read /proc and run
  // codesign with `codesign_timeout`.
  ListFn list;
  SignerFn signer;
  std::chrono::milliseconds codesign_timeout{10000};
};

class Service {
 public:
  explicit Service(Options opts);
  // Stops, and waits for a report still being sent.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsRunning() const;
  void Start();
  // Cancels a check under way (it ends within one code-signing run's
  // cancellation) and waits for a report still being sent.
  void Stop();

  // Fetch, match, cache, report in the background. None when the policy
  // could not be had, the process table could not be read or Stop came
  // first; the cache then keeps its content and nothing is reported. An
  // empty list is a result.
  std::optional<std::vector<ProcessData>> DoCheck();
  // Matches `policy`; an unreadable process table, and Stop during the
  // match (it ends the code-signing run under way), are errors.
  Result<std::vector<ProcessData>> CheckProcess(const ProcessPolicyData& policy);

  std::vector<ProcessData> GetAlarmInfoCache() const;
  void SetAlarmInfoCache(std::vector<ProcessData> alarms);

 private:
  Options opts_;
  std::atomic<bool> running_{false};
  Context ctx_ = Context::Background().Child();  // cancelled by Stop: ends checks and the reports' requests
  TaskGroup reports_;  // the background reports; joined by Stop
  mutable Mutex cache_mu_;  // guards alarms_; innermost
  std::vector<ProcessData> alarms_ QV_GUARDED_BY(cache_mu_);
};

// The holder: one service between StartService and StopService.
class ProcMng {
 public:
  using Factory = std::function<std::shared_ptr<Service>()>;
  // `make` builds a new service; the default one uses the remote API.
  explicit ProcMng(Factory make = {});

  void StartService();
  std::shared_ptr<Service> GetService();
  // Drops the current service and stops it, cancelling a check under way,
  // so logout never waits for one.
  void StopService();
  // DoCheck of the current service; none without one. The check runs
  // outside the holder's lock (it signs processes for as long as the policy
  // asks), so starting and stopping never wait for it.
  std::optional<std::vector<ProcessData>> CheckProcessRisk();

 private:
  Factory make_;
  Mutex mu_;  // guards service_ (taken only to read or swap it); before Service::cache_mu_
  std::shared_ptr<Service> service_ QV_GUARDED_BY(mu_);
};

ProcMng& GlobalProcManager();

}  // namespace qv::procmng
