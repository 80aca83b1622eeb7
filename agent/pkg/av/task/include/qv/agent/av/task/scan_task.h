// One antivirus scan as the agent starts it (roots, depth, mode, who made
// it), the builder that fills in the roots from the policy, and the white
// list every threat of a scan is tested against.
//
// Roots are macOS paths resolved through the system root: a custom root is
// kept when it exists there, and the console user's Desktop, Downloads and
// Documents under /Users always follow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg/v2/av.pb.h"
#include "qv/agent/engine/matcher/matcher.h"
#include "qv/clock.h"
#include "qv/error.h"

namespace qv::agent::av::task {

namespace cfg2 = ::quorvane::ostralune::cfg::v2;

inline constexpr const char* kScanFiles = "SCAN_FILES";
inline constexpr const char* kScanProcess = "SCAN_PROCESS";
inline constexpr const char* kClientTask = "Client Task";
inline constexpr const char* kServerTask = "Server Task";

struct ScanTask {
  std::string uuid;
  std::string objectType;
  std::vector<std::string> paths;
  uint32_t maxDepth = 0;
  int64_t startTime = 0;
  int64_t endTime = 0;
  int32_t scanMode = 0;
  int32_t onAccessScanScene = 0;
  int32_t scheduleScanScene = 0;
  std::string creator;
  bool IsStoppable = false;

  const std::string& GetUUID() const { return uuid; }
  const std::string& GetObjectType() const { return objectType; }
  const std::vector<std::string>& GetPaths() const { return paths; }
  void SetPaths(std::vector<std::string> p) { paths = std::move(p); }
  uint32_t GetMaxDepth() const { return maxDepth == 0 ? 1 : maxDepth; }
  void SetMaxDepth(uint32_t d) { maxDepth = d; }
  int64_t GetStartTime() const { return startTime; }
  int32_t GetScanMode() const { return scanMode; }
  int32_t GetOnAccessScanScene() const { return onAccessScanScene; }
  int32_t GetScheduleScanScene() const { return scheduleScanScene; }
  const std::string& GetCreator() const { return creator; }
};

// Where the builder asks for the user and the time.
struct BuildEnv {
  // The console user; helper::GetCurrentUser when null.
  std::function<Result<std::string>()> current_user;
  Clock* clock = nullptr;  // the real clock when null
};

class ScanTaskBuilder {
 public:
  explicit ScanTaskBuilder(BuildEnv env = {});
  ScanTask& Task() { return *task_; }
  // Replaces the roots: the policy's custom roots that exist, then the three
  // default folders of the console user.
  ScanTaskBuilder& Paths(const cfg2::AVCfg* cfg);
  // Stamps a fresh id and the start time; a depth of 0 becomes 1.
  std::shared_ptr<ScanTask> Build();

 private:
  BuildEnv env_;
  std::shared_ptr<ScanTask> task_ = std::make_shared<ScanTask>();
};

// A random (version 4) UUID, lower-case 8-4-4-4-12.
std::string NewUUID();

// The policy's file matchers; entries that do not build are skipped.
class WhiteList {
 public:
  static WhiteList Build(const cfg2::AVCfg* cfg);
  // Whether any matcher matches the path (its macOS form: the system root,
  // when set, is taken off first).
  bool Match(const std::string& path) const;
  size_t size() const { return matchers_.size(); }

 private:
  std::vector<std::shared_ptr<const engine::matcher::StringMatcher>> matchers_;
};

// The macOS path of a path under the system root ("/" root: unchanged).
std::string MacPath(const std::string& path);
// path.Clean of a slash-separated path.
std::string CleanPath(const std::string& path);

}  // namespace qv::agent::av::task
