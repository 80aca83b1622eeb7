// The facts of the machine the service reports: hardware, login and
// network facts for the device report (GetInfo), the IPv4 addresses of the
// Wi-Fi address report (GetIPv4Addrs), and the runtime load (CPU, memory,
// disk) sampled into small rings and summarised (DarwinRuntime,
// RuntimeSampler).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/context.h"
#include "qv/mutex.h"
#include "qv/utils/queue.h"

namespace qv::device {

// Device facts; a fact whose source fails stays empty or 0.
struct Info {
  uint64_t MemoryTotal = 0;      // MiB
  uint64_t MemoryAvailable = 0;  // MiB
  uint64_t DiskTotal = 0;        // MiB, file system of the system root
  uint64_t DiskAvailable = 0;    // MiB
  std::string CPUModel;
  std::string GPUModel;
  std::string NicType;
  std::vector<std::string> MacAddrs;
  std::string LoginUser;
  bool IsVM = false;
  std::string SN;
  std::string SSID;   // left out of the report when empty
  std::string BSSID;  // likewise
};
// The report's keys (memory_total ... serial_number, ssid, bssid).
void to_json(nlohmann::json& j, const Info& info);

struct InfoOptions {
  // The current Wi-Fi network: (SSID, BSSID); empty: none.
  std::function<std::pair<std::string, std::string>()> current_wifi;
};
Info GetInfo(const InfoOptions& options = {});

// The global-unicast IPv4 addresses of the interfaces that are up, not
// loopback and not named utun*, in ascending byte order.
std::vector<std::string> GetIPv4Addrs();

// The comparison of the IP watch: remembers the last list of IPv4
// addresses and tells when it changed. No lock: one task owns it.
class AddressWatch {
 public:
  // Reads the list at once; `read` defaults to GetIPv4Addrs.
  explicit AddressWatch(std::function<std::vector<std::string>()> read = {});
  // Reads again: the new list when it differs (length or texts in order)
  // from the remembered one, which it then replaces; nullopt otherwise.
  std::optional<std::vector<std::string>> Changed();
  const std::vector<std::string>& Last() const { return last_; }

 private:
  std::function<std::vector<std::string>()> read_;
  std::vector<std::string> last_;
};

// Used share of the file system of `root` in percent; nullopt when it
// cannot be read.
std::optional<double> GetDiskPercent(const std::string& root);

// One runtime measure: the last 10 samples in an 11-slot ring and their
// statistics, each kept to two decimals. No lock: the owner serialises.
struct Metrics {
  std::string Key;
  std::optional<queue::Queue<double>> Values;  // made at the first sample
  double MinValue = 0;
  double MaxValue = 0;
  double AvgValue = 0;

  void Add(double sample);
  void Statistic();
};
void to_json(nlohmann::json& j, const Metrics& m);

inline constexpr const char* kCpuPercent = "cpu_percent";
inline constexpr const char* kMemPercent = "mem_percent";
inline constexpr const char* kDiskPercent = "disk_percent";

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void CollectRuntimeStats() = 0;
  virtual std::map<std::string, Metrics> GetRuntimeStats() = 0;
};

struct RuntimeOptions {
  // The CPU share is measured over this window (the collection blocks).
  std::chrono::milliseconds cpu_window{1000};
  // Cancelling it ends a measurement early; nothing is then recorded.
  Context ctx = Context::Background();
  // Where the kernel's figures are read (stat, meminfo).
  std::string proc_dir = "/proc";
  // The file system measured; empty: the system root.
  std::string disk_root;
};

// The three measures over the kernel's own figures. No lock: the owner
// serialises. A figure that cannot be read is not recorded.
class DarwinRuntime : public Runtime {
 public:
  explicit DarwinRuntime(RuntimeOptions options = {});
  void CollectRuntimeStats() override;
  std::map<std::string, Metrics> GetRuntimeStats() override { return metrics_; }
  // The measure's ring: oldest sample out (the stream of one client reads
  // each sample once); nullopt when it is empty.
  std::optional<double> TakeOldest(const std::string& key);

 private:
  void initMetrics(const std::string& key);
  RuntimeOptions options_;
  std::map<std::string, Metrics> metrics_;
};

// The service-wide sampler behind the scheduled jobs "runtime_collect" and
// "runtime_report".
class RuntimeSampler {
 public:
  struct Options {
    RuntimeOptions runtime;
    // Posts the measures ({"key", "min_value", "max_value", "avg_value"}
    // each); its answer does not matter.
    std::function<void(const nlohmann::json& items)> post;
  };
  explicit RuntimeSampler(Options options);

  void CollectRuntime() QV_EXCLUDES(mu_);
  // Copies the statistics under the lock and posts them after releasing it,
  // so a slow server never holds up a collection.
  void ReportRuntime() QV_EXCLUDES(mu_);

 private:
  std::function<void(const nlohmann::json&)> post_;
  // Guards runtime_; a collection holds it for its CPU window. Taken alone.
  Mutex mu_;
  DarwinRuntime runtime_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::device
