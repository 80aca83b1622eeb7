// The 16 methods of the scanning protocol. A thin layer: it keeps the two
// configurations the agent hands over once, the stop signal of stoppable
// scans and their count, and forwards the work to the engines. Every method
// completes with status OK; outcomes travel in the replies.
//
// Locks (never held together): cfg_mu_ guards the configuration slots and the
// bundle-path cache; stop_mu_ guards the stop signal and the registration of
// stoppable scans in av_tasks_wg_; stop_call_mu_ lets one stop call run at a
// time (taken before stop_mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "anti_virus/av_cfg.h"
#include "edlp/facade.h"
#include "proto/quorvane_shield.grpc.pb.h"
#include "qs_base/wait_group.h"

namespace anti_virus {
class AntiVirusController;
class FileScanningResult;
}

namespace qs_service {

namespace pb = quorvane::ostralune::shield::v1;
using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::ServerWriter;

// How long AntiVirusStopScanning waits for stoppable scans (the agent gives
// the call 60 s); a scan stuck in one file then ends at its next file.
inline constexpr std::chrono::seconds kStopWaitLimit{50};
// Scans running at once; one more is refused with RESOURCE_EXHAUSTED. A scan
// also ends, at its next file, when its caller cancels or goes away.
inline constexpr int kMaxConcurrentScans = 4;

class QuorvaneShieldImpl final : public pb::QuorvaneShield::Service {
 public:
  explicit QuorvaneShieldImpl(int max_scans = kMaxConcurrentScans);
  ~QuorvaneShieldImpl() override;

  grpc::Status FetchQuorvaneShieldStatus(ServerContext*, const Empty*, pb::FetchQuorvaneShieldStatusResponse*) override;
  grpc::Status InitEdlp(ServerContext*, const pb::InitEdlpRequest*, pb::OperationResponse*) override;
  grpc::Status EnableEdlp(ServerContext*, const Empty*, pb::OperationResponse*) override;
  grpc::Status DisableEdlp(ServerContext*, const Empty*, pb::OperationResponse*) override;
  grpc::Status ParseFileText(ServerContext*, const pb::ParseFileTextRequest*, pb::ParseFileTextResponse*) override;
  grpc::Status InitAntiVirus(ServerContext*, const pb::InitAntiVirusRequest*, pb::OperationResponse*) override;
  grpc::Status EnableAntiVirus(ServerContext*, const Empty*, pb::OperationResponse*) override;
  grpc::Status DisableAntiVirus(ServerContext*, const Empty*, pb::OperationResponse*) override;
  grpc::Status AntiVirusScanFiles(ServerContext*, const pb::AntiVirusScanFilesRequest*,
                                  ServerWriter<pb::AntiVirusScanResult>*) override;
  grpc::Status AntiVirusScanDirs(ServerContext*, const pb::AntiVirusScanDirsRequest*,
                                 ServerWriter<pb::AntiVirusScanResult>*) override;
  grpc::Status AntiVirusStopScanning(ServerContext*, const Empty*, pb::OperationResponse*) override;
  grpc::Status AntiVirusQuarantineFile(ServerContext*, const pb::AntiVirusQuarantineFileRequest*,
                                       pb::OperationResponse*) override;
  grpc::Status AntiVirusRecoverFile(ServerContext*, const pb::AntiVirusRecoverFileRequest*,
                                    pb::OperationResponse*) override;
  grpc::Status AntiVirusDeleteQuarantineZoneItem(ServerContext*, const pb::AntiVirusDeleteQuarantineZoneItemRequest*,
                                                 pb::OperationResponse*) override;
  grpc::Status FetchActivatedApp(ServerContext*, const Empty*, pb::FetchActivatedAppResponse*) override;
  grpc::Status FetchRunningApps(ServerContext*, const Empty*, pb::FetchRunningAppsResponse*) override;

  void SetStopWaitLimit(std::chrono::milliseconds limit) { stop_wait_limit_ = limit; }
  // True while the antivirus engine has a scan that makes no progress: the
  // server then reports itself not serving, so the agent restarts it.
  bool AntiVirusStuck();
  // The count of running stoppable scans (tests stand in for a stuck one).
  static qs_base::WaitGroup& StoppableScansForTest() { return av_tasks_wg_; }

 private:
  struct StopSignal {
    std::atomic<bool> raised{false};
  };
  // A stoppable scan's registration: its signal and its place in the wait group.
  struct ScanTicket;

  std::optional<anti_virus::AntiVirusCfg> AvCfg();
  std::optional<edlp::EdlpCfg> EdlpConfig();
  // EnableEdlp and DisableEdlp: the engine set up (on) or torn down.
  grpc::Status SwitchEdlp(const char* method, const char* done, bool on, pb::OperationResponse* reply);
  anti_virus::AntiVirusController& Controller(const anti_virus::AntiVirusCfg& cfg);
  std::string GetCurrentBundlePath();  // with cfg_mu_ held
  // Scans one regular file (open on fd) and streams its result; false once the caller
  // has cancelled or gone away (the scan then ends).
  bool ScanOne(ServerContext* ctx, const ScanTicket& ticket, anti_virus::AntiVirusController& av,
               const std::string& path, int fd, anti_virus::FileScanningResult* record,
               pb::AntiVirusScanResult* reply, ServerWriter<pb::AntiVirusScanResult>* writer);
  // Holds one of the max_scans_ places for a scan's life.
  struct ScanSlot;
  grpc::Status TooManyScans();
  enum class QuarantineMove { kInto, kOutOf };
  grpc::Status MoveQuarantined(QuarantineMove move, const std::string& uuid, const std::string& origin,
                               pb::OperationResponse* reply);
  // Entry path inside the quarantine folder, or nothing for a bad uuid.
  static std::optional<std::string> EntryPath(const anti_virus::AntiVirusCfg& cfg, const std::string& uuid);

  std::shared_ptr<spdlog::logger> logger_;

  std::mutex cfg_mu_;
  std::string bundle_path_;
  std::unique_ptr<edlp::EdlpCfg> edlp_cfg_;
  std::unique_ptr<anti_virus::AntiVirusCfg> av_cfg_;

  std::mutex stop_call_mu_;
  std::mutex stop_mu_;
  std::shared_ptr<StopSignal> stop_signal_;
  static qs_base::WaitGroup av_tasks_wg_;
  std::chrono::milliseconds stop_wait_limit_ = kStopWaitLimit;
  const int max_scans_;
  std::atomic<int> scans_{0};
};

}  // namespace qs_service
