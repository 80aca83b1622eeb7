// Software management: the inventory of installed application bundles and
// its report, the software control policy check with its alarms, and (in
// files of their own) pushed and user-started installs. One process-wide
// holder keeps the running service.
//
// Paths of applications are macOS paths ("/Applications/X.app"); the file
// system is reached through the system root.
//
// Lock order: AppMng::mu_, then Service::report_job_mu_ or
// Service::apps_mu_, then Service::alarm_mu_; none of the last three is held
// while another of them is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/cron/cron.h"
#include "qv/cron/gate.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/task_group.h"
#include "qv/thread.h"
#include "qv/thread_annotations.h"
#include "qv/wait_group.h"
#include "qv/websocket/websocket.h"

namespace qv::appmng {

// --- Records exchanged with the management server -------------------------

struct AppInfoConfig {
  bool Enable = false;  // "enable": whether the inventory report runs
};
struct AppInfoData {
  std::string InstalledAt;  // "installed_at": Unix seconds in decimal
  std::string SoftwareID, SoftwareName, Version;
};
struct PolicyAppData {
  bool ShouldInstall = false;
  std::string SoftwareID;  // one or more bundle identifiers separated by ","
  std::string SoftwareName, SoftwareType, Publisher;
  int64_t Level = 0;
};
struct AppCtrlPolicyData {
  bool DoReport = false;
  int64_t Action = 0;
  bool IsActive = false;
  std::vector<PolicyAppData> SoftwareList;
};
struct AlarmAppInfoData {
  bool ShouldInstall = false;  // true: required and missing; false: forbidden and present
  std::string Publisher;       // always empty
  std::string SoftwareID, SoftwareName, Version;
  int64_t Level = 0;
};
struct AppAlarmData {
  int EventType = 2;  // 1 with alarms, 2 without
  std::vector<AlarmAppInfoData> SoftwareList;
};
struct AppAlarmCache {
  bool DoReport = false;
  int64_t Action = 0;
  bool IsActive = false;
  std::optional<AppAlarmData> Data;  // none before the first check
};

// Decoded as the server's decoder does: keys without regard to case, absent
// or null members left alone, a member of the wrong type an error.
Result<AppInfoConfig> DecodeAppInfoConfig(const nlohmann::json& v);
Result<AppCtrlPolicyData> DecodeAppCtrlPolicy(const nlohmann::json& v);
nlohmann::ordered_json ToJson(const AppCtrlPolicyData& p);
nlohmann::ordered_json ToJson(const AppAlarmData& d);  // an empty list as []
nlohmann::ordered_json ToJson(const std::vector<AppInfoData>& list);

// --- Installed applications ------------------------------------------------

struct DarwinInstalledApp {
  int64_t InstalledTS = 0;  // birth time of the bundle folder; 0 when unknown
  std::string Path;         // the bundle folder
  std::string Name;         // its name, extension included
  std::string BundleExecutable, BundleIdentifier, BundleName, BundleShortVersion, BundleVersion,
      BundlePackageType, Compiler, DevelopmentRegion, MinimumSystemVersion, Category, Copyright;
};
// One entry of the installed-software list.
struct SoftwareInfo {
  std::string Name, BundleID;
  std::string Publisher;  // always empty
  std::string Version;
  int64_t InstalledAt = 0;
  std::string Path;
};

// A bundle found, before it is read.
struct AppPackage {
  std::string Name;          // folder name, or the special-cased agent's name
  std::string PInfoABSPath;  // its Info.plist; empty for the agent
};

// The folders the inventory walks, in order.
const std::vector<std::string>& AppSearchPaths();
// Another firm's endpoint agent installed outside the application folders:
// bundle identifier -> {"name", "path"}.
const std::map<std::string, std::map<std::string, std::string>>& CustomApps();

// Errors callers test for with Is(); the five API ones come wrapped as
// "<cause>: <this text>".
const Error& ErrFetchAppCtrlPolicy();        // "failed to fetch app ctrl policy"
const Error& ErrFetchAppInfoConfig();        // "failed to fetch app info config"
const Error& ErrReportAppAlarm();            // "failed to report app alarm"
const Error& ErrReportAppInfo();             // "failed to report app info"
const Error& ErrReportInstallationResult();  // "failed to report installation result"
const Error& ErrNotRunning();                // "module appmng is not running"
const Error& ErrCheckInstalled();            // "check install failed"

inline constexpr char kConfigCache[] = "software.config";
inline constexpr char kPolicyCache[] = "software.policy";

// --- Server API --------------------------------------------------------------

class APIClient {
 public:
  virtual ~APIClient() = default;
  // Falls back to the cached policy; without one, an empty (inactive)
  // record comes with the error.
  virtual std::pair<AppCtrlPolicyData, Error> FetchAppCtrlPolicy(const Context& ctx) = 0;
  // Falls back to the cached configuration; without one, an error.
  virtual Result<AppInfoConfig> FetchAppInfoConfig(const Context& ctx) = 0;
  virtual Error ReportAppAlarm(const Context& ctx, const AppAlarmData& alarms) = 0;
  virtual Error ReportAppInfo(const Context& ctx, const std::vector<AppInfoData>& apps) = 0;
  // The push reply of pushed installs, as its JSON object.
  virtual Error ReportInstallationResult(const Context& ctx, const nlohmann::json& result) = 0;
};
std::shared_ptr<APIClient> NewRemoteAPIClient();

// --- The service -------------------------------------------------------------

// The other firm's agent answers on a local HTTPS endpoint. Its certificate
// is trusted only when it chains to the CA file named by the setting
// "tqz_agent_ca" (QUORVANE_TQZ_AGENT_CA, else service.conf); without one the
// agent counts as not installed.
struct AgentProbe {
  std::string url = "https://127.0.0.1:19888/tqzinfo";
  std::string ca_file;
  std::chrono::milliseconds timeout{3000};
};
AgentProbe AgentProbeFromSettings();

struct Options {
  std::shared_ptr<APIClient> api;  // required
  Clock* clock = &RealClock();
  // The job runner; default: the process-wide one.
  cron::Manager* jobs = nullptr;
  std::chrono::nanoseconds interval = std::chrono::hours(1);  // inventory report period
  std::chrono::seconds config_refresh{60};
  std::chrono::seconds task_cleanup{300};
  // The expiry of the install task records, run by the clean-up job; none:
  // the service has no install side to clean.
  std::function<void()> clean_install_tasks;
  AgentProbe agent;
  // Where the system has the application of a bundle identifier (macOS
  // path), empty when none; default: the bundle index over the system root.
  std::function<std::string(const std::string& bundle_id)> locate;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Fails with "api client cannot be nil" without a client.
  static Result<std::shared_ptr<Service>> New(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Period of report jobs scheduled afterwards; below 1 ns: hourly.
  void WithInterval(std::chrono::nanoseconds d);
  // Starts the job thread (a second Start does nothing).
  void Start(const Context& parent);
  // Cancels the service context and waits until the jobs are cancelled.
  void Stop();
  bool IsRunning() const { return running_.load() == 1; }
  // Cancelled by Stop: every download, wait and tool run of installs runs
  // under it.
  Context ServiceContext() const;

  // One policy check (alarms cached, reported in the background).
  std::optional<AppAlarmData> DoCheck();
  AppAlarmCache GetAlarmInfoCache() const;
  void SetAlarmInfoCache(AppAlarmData data, int64_t action, bool do_report, bool is_active);

  // The inventory read afresh (or within 180 s of the last, with use_cache).
  std::vector<DarwinInstalledApp> fetchInstalledApps(bool use_cache);
  std::optional<DarwinInstalledApp> FetchAppInfo(const AppPackage& pkg);
  // The inventory read afresh, without bundles whose identifier contains
  // "com.apple", in inventory order.
  std::vector<SoftwareInfo> GetAllInstalledSoftware();
  // Path of the installed application, or ErrCheckInstalled.
  Result<std::string> checkAppInstalled(const std::string& bundle_id);
  Result<std::string> checkAppInstalledCustom(const std::string& bundle_id);

  // The report switch and the inventory report (the jobs' bodies).
  void refreshAppInfoConfig();
  void doReport();
  // The report job's id; 0 when none.
  cron::JobId ReportJob() const;
  void stopReportJob();
  void startReportJob();

  // The clean-up job's body: the install side's expiry (Options).
  void cleanExpiredInstallTask();

 private:
  explicit Service(Options opts);
  void jobTask();
  // A job body that runs only while the service still exists (a run the
  // job runner already started may outlast it).
  cron::JobFunc Job(void (Service::*body)());
  cron::Manager& Jobs() const;

  Options opts_;
  // The runs of this service's jobs; Stop waits for those in progress.
  cron::RunGate gate_;
  std::atomic<uint32_t> running_{0};  // 0 stopped, 1 running; compare-and-swap only
  mutable Mutex ctx_mu_;  // guards srv_ctx_; leaf
  std::optional<Context> srv_ctx_ QV_GUARDED_BY(ctx_mu_);
  std::optional<Thread> job_thread_;  // set by Start, joined by Stop (owner: Start/Stop callers, serialised by the holder)
  Mutex interval_mu_;  // guards interval_; leaf
  std::chrono::nanoseconds interval_ QV_GUARDED_BY(interval_mu_);
  mutable Mutex report_job_mu_;  // guards report_job_
  cron::JobId report_job_ QV_GUARDED_BY(report_job_mu_) = 0;
  Mutex apps_mu_;  // serialises inventory reads; guards installed_apps_, apps_read_at_
  std::vector<DarwinInstalledApp> installed_apps_ QV_GUARDED_BY(apps_mu_);
  std::optional<Clock::WallTime> apps_read_at_ QV_GUARDED_BY(apps_mu_);
  mutable Mutex alarm_mu_;  // guards alarm_cache_; innermost
  AppAlarmCache alarm_cache_ QV_GUARDED_BY(alarm_mu_);
  TaskGroup reports_;  // background alarm reports; joined when the service goes
};

// The service's options on the remote API, with the agent probe from the
// settings and no install side.
Options DefaultOptions();

// The holder: at most one service, made anew by each start after a stop.
class AppMng {
 public:
  using Factory = std::function<Result<std::shared_ptr<Service>>()>;
  // `make` builds a new stopped service; default: one of DefaultOptions().
  explicit AppMng(Factory make = {});

  // The factory of the services made by later starts (the service program
  // sets it once, before the first start, to join the install side).
  void SetFactory(Factory make);

  // The handler of pushed installs (the service program sets it once, to
  // its install side); none: a push is refused.
  void SetPushHandler(websocket::MsgCallback handler);

  void StartService();
  std::shared_ptr<Service> GetService();
  void StopService();
  // DoCheck on the current service, under the holder's lock.
  std::optional<AppAlarmData> CheckSoftwareRisk();
  // Registers the push handler for "software_push" on the channel. The
  // handler is looked up at each push and runs without the holder's lock;
  // without one the push fails with "install app failed: app manager
  // service is nil".
  void RegisterSoftwarePushHandler(websocket::SocketIF& channel);

 private:
  // The push handler, or none, for one push.
  websocket::MsgCallback PushHandler();

  Mutex mu_;  // guards make_, push_ and service_; held through every operation
  Factory make_ QV_GUARDED_BY(mu_);
  websocket::MsgCallback push_ QV_GUARDED_BY(mu_);
  std::shared_ptr<Service> service_ QV_GUARDED_BY(mu_);
};

AppMng& GlobalAppManager();

}  // namespace qv::appmng
