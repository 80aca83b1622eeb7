#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "qv/device/device.h"
#include "qv/fakemac/fakemac.h"
#include "qv/paths.h"

namespace qv::device {
namespace {

using namespace std::chrono_literals;

TEST(Ring, StatisticsOfTheLastTenSamples) {
  struct Case {
    std::vector<double> samples;
    double avg, max, min;
  } cases[] = {
      {{1, 2, 4}, 2.33, 4, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 7.5, 12, 3},  // 1 and 2 dropped
      {{0.126}, 0.13, 0.13, 0.13},
      {{}, 0, 0, 0},
  };
  for (auto& c : cases) {
    Metrics m;
    m.Key = "cpu_percent";
    for (double s : c.samples) m.Add(s);
    if (c.samples.empty()) m.Statistic();
    EXPECT_DOUBLE_EQ(m.AvgValue, c.avg);
    EXPECT_DOUBLE_EQ(m.MaxValue, c.max);
    EXPECT_DOUBLE_EQ(m.MinValue, c.min);
  }
  Metrics m;
  for (int i = 1; i <= 12; i++) m.Add(i);
  EXPECT_EQ(m.Values->ListQueue(), (std::vector<double>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// A proc folder whose figures the test chooses.
class FakeProc {
 public:
  FakeProc() : dir_(std::filesystem::temp_directory_path() / ("qv-proc-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~FakeProc() { std::filesystem::remove_all(dir_); }
  void Stat(const std::string& cpu) { std::ofstream(dir_ / "stat") << "cpu  " << cpu << "\ncpu0 1 2 3 4\n"; }
  void Meminfo(uint64_t total_kb, uint64_t avail_kb) {
    std::ofstream(dir_ / "meminfo") << "MemTotal:       " << total_kb << " kB\nMemFree:  1 kB\nMemAvailable:   "
                                    << avail_kb << " kB\n";
  }
  std::string Dir() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

TEST(Runtime, ReportBeforeAnyCollectionSendsThreeZeroMeasures) {
  nlohmann::json posted;
  RuntimeSampler s({RuntimeOptions{}, [&](const nlohmann::json& items) { posted = items; }});
  s.ReportRuntime();
  ASSERT_EQ(posted.size(), 3u);
  for (auto& item : posted) {
    EXPECT_EQ(item["min_value"], 0.0);
    EXPECT_EQ(item["max_value"], 0.0);
    EXPECT_EQ(item["avg_value"], 0.0);
  }
}

TEST(Runtime, FiguresFromTheKernelAndUnreadableOnesLeftOut) {
  FakeProc proc;
  proc.Stat("100 0 100 800 0 0 0 0 0 0");
  proc.Meminfo(1000, 250);
  RuntimeOptions o;
  o.cpu_window = 0ms;
  o.proc_dir = proc.Dir();
  o.disk_root = "/";
  DarwinRuntime r(o);
  r.CollectRuntimeStats();  // the CPU figure did not move: no CPU sample
  auto stats = r.GetRuntimeStats();
  EXPECT_FALSE(stats[kCpuPercent].Values.has_value());
  EXPECT_DOUBLE_EQ(stats[kMemPercent].AvgValue, 75);
  ASSERT_TRUE(stats[kDiskPercent].Values.has_value());

  // A CPU that was busy for half of the window; the file changes while
  // the collection waits.
  o.cpu_window = 200ms;
  DarwinRuntime busy(o);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    proc.Stat("150 0 150 900 0 0 0 0 0 0");
  });
  busy.CollectRuntimeStats();
  t.join();
  EXPECT_DOUBLE_EQ(busy.GetRuntimeStats()[kCpuPercent].AvgValue, 50);
  EXPECT_EQ(busy.TakeOldest(kCpuPercent), 50);
  EXPECT_EQ(busy.TakeOldest(kCpuPercent), std::nullopt);

  Context ctx = Context::Background().Child();
  ctx.Cancel();
  o.ctx = ctx;
  o.cpu_window = 10s;
  DarwinRuntime cancelled(o);
  cancelled.CollectRuntimeStats();  // ends at once, records nothing
  EXPECT_FALSE(cancelled.GetRuntimeStats()[kMemPercent].Values.has_value());
}

TEST(Runtime, ReportPostsOutsideTheSamplerLock) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  RuntimeOptions o;
  o.cpu_window = 0ms;
  RuntimeSampler s({o, [&](const nlohmann::json&) {
                      entered.set_value();
                      released.wait();
                    }});
  std::thread reporter([&] { s.ReportRuntime(); });
  entered.get_future().wait();
  // The post is still waiting; a collection gets the lock all the same.
  auto collected = std::async(std::launch::async, [&] { s.CollectRuntime(); });
  EXPECT_EQ(collected.wait_for(60s), std::future_status::ready);
  release.set_value();
  reporter.join();
}

TEST(Facts, CannedToolsConsoleOwnerAndOptionalWiFiKeys) {
  auto fake = fakemac::FakeTools::Install();
  ASSERT_TRUE(fake.ok()) << fake.error().Text();
  auto root = std::filesystem::path((*fake)->Root()) / "sysroot";
  std::filesystem::create_directories(root / "dev");
  std::ofstream(root / "dev/console").close();
  ASSERT_EQ(::chown((root / "dev/console").c_str(), 0, 0), 0);
  SetSystemRoot(root.string());

  Info info = GetInfo();
  EXPECT_EQ(info.GPUModel, "Intel UHD Graphics 630");
  EXPECT_EQ(info.NicType, "Wi-Fi  (0x14E4, 0x7BF)");
  EXPECT_EQ(info.LoginUser, "root");
  EXPECT_FALSE(info.IsVM);
  EXPECT_GT(info.MemoryTotal, 0u);
  EXPECT_GT(info.DiskTotal, 0u);
  EXPECT_FALSE(info.SN.empty());
  nlohmann::json j = info;
  for (const char* key : {"memory_total", "memory_available", "disk_total", "disk_available", "cpu_model", "gpu_model",
                          "nic_type", "mac_addrs", "login_user", "is_vm", "serial_number"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_FALSE(j.contains("ssid"));
  EXPECT_FALSE(j.contains("bssid"));

  ASSERT_TRUE((*fake)->SetFixture("ioreg.-l", "  |   \"Manufacturer\" = \"VMware, Inc.\"\n  | \"model\" = \"Parallels\"\n").ok());
  InfoOptions o;
  o.current_wifi = [] { return std::make_pair(std::string("Office"), std::string("aa:bb:cc:dd:ee:ff")); };
  info = GetInfo(o);
  EXPECT_TRUE(info.IsVM);
  j = info;
  EXPECT_EQ(j["ssid"], "Office");
  EXPECT_EQ(j["bssid"], "aa:bb:cc:dd:ee:ff");
  // Only manufacturer and vendor lines count.
  ASSERT_TRUE((*fake)->SetFixture("ioreg.-l", "  | \"model\" = \"VMware Virtual Platform\"\n").ok());
  EXPECT_FALSE(GetInfo().IsVM);
  SetSystemRoot("");
}

}  // namespace
}  // namespace qv::device
