#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qv/device/device.h"
#include "qv/paths.h"
#include "qv/service/logger.h"
#include "memory.h"

namespace qv::device {

namespace {

constexpr size_t kRingSlots = 11;  // holds the last 10 samples

double TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

// Busy and total jiffies of all processors together.
std::optional<std::pair<uint64_t, uint64_t>> CpuTimes(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  uint64_t v[10] = {};
  int n = 0;
  while (n < 10 && in >> v[n]) n++;
  if (n < 4) return std::nullopt;
  uint64_t total = 0;
  // guest and guest_nice are already counted in user and nice.
  for (int i = 0; i < std::min(n, 8); i++) total += v[i];
  uint64_t idle = v[3] + (n > 4 ? v[4] : 0);  // idle and iowait
  return std::make_pair(total - idle, total);
}

}  // namespace

std::optional<double> GetDiskPercent(const std::string& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0 || st.f_blocks == 0) return std::nullopt;
  return (1.0 - static_cast<double>(st.f_bavail) / static_cast<double>(st.f_blocks)) * 100.0;
}

void Metrics::Add(double sample) {
  if (!Values) Values.emplace(kRingSlots);
  Values->Push(sample);
  Statistic();
}

void Metrics::Statistic() {
  std::vector<double> v = Values ? Values->ListQueue() : std::vector<double>{};
  AvgValue = TwoDecimals(queue::Avg(v));
  MaxValue = TwoDecimals(queue::Max(v));
  MinValue = TwoDecimals(queue::Min(v));
}

void to_json(nlohmann::json& j, const Metrics& m) {
  j = {{"key", m.Key}, {"min_value", m.MinValue}, {"max_value", m.MaxValue}, {"avg_value", m.AvgValue}};
}

DarwinRuntime::DarwinRuntime(RuntimeOptions options) : options_(std::move(options)) {
  if (options_.disk_root.empty()) options_.disk_root = SystemRoot();
  for (const char* key : {kCpuPercent, kMemPercent, kDiskPercent}) initMetrics(key);
}

void DarwinRuntime::initMetrics(const std::string& key) { metrics_[key] = Metrics{key, std::nullopt, 0, 0, 0}; }

void DarwinRuntime::CollectRuntimeStats() {
  std::optional<double> cpu;
  auto before = CpuTimes(options_.proc_dir);
  if (options_.ctx.WaitFor(options_.cpu_window)) return;  // cancelled: no sample
  auto after = CpuTimes(options_.proc_dir);
  if (before && after && after->second > before->second) {
    cpu = 100.0 * static_cast<double>(after->first - before->first) / static_cast<double>(after->second - before->second);
  }
  std::optional<double> mem;
  auto [total, avail] = ReadMemory(options_.proc_dir);
  if (total > 0 && avail <= total) mem = 100.0 * static_cast<double>(total - avail) / static_cast<double>(total);
  std::optional<double> disk = GetDiskPercent(options_.disk_root);
  if (cpu) metrics_[kCpuPercent].Add(*cpu);
  if (mem) metrics_[kMemPercent].Add(*mem);
  if (disk) metrics_[kDiskPercent].Add(*disk);
  QVLOG("Collect runtime stats: cpu[{:f}] mem[{:f}] disk[{:f}]", cpu.value_or(0), mem.value_or(0), disk.value_or(0));
}

std::optional<double> DarwinRuntime::TakeOldest(const std::string& key) {
  auto it = metrics_.find(key);
  if (it == metrics_.end() || !it->second.Values) return std::nullopt;
  auto v = it->second.Values->Pop();
  if (!v.ok()) return std::nullopt;
  return *v;
}

RuntimeSampler::RuntimeSampler(Options options) : post_(std::move(options.post)), runtime_(std::move(options.runtime)) {}

void RuntimeSampler::CollectRuntime() {
  MutexLock lock(mu_);
  runtime_.CollectRuntimeStats();
}

void RuntimeSampler::ReportRuntime() {
  nlohmann::json items = nlohmann::json::array();
  {
    MutexLock lock(mu_);
    for (auto& [key, m] : runtime_.GetRuntimeStats()) items.push_back(m);
  }
  if (!items.empty() && post_) post_(items);
}

}  // namespace qv::device
