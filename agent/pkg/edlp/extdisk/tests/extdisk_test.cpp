// The main-disk rule over a mount-table fixture, the /Volumes watcher on a
// manual clock, and the volume monitor on a real tmpfs mounted by the test.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qv/agent/edlp/extdisk/extdisk.h"
#include "qv/testkit/temp_dir.h"
#include "qv/wait_group.h"

namespace xd = qv::agent::edlp::extdisk;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the next event, waiting at most `within` (a safety net only).
std::optional<xd::ExternalDiskEve> Next(xd::EveQueue& q, std::chrono::milliseconds within = 10s) {
  return q.TakeFor(within);
}

std::string Fixture(const std::string& root) {
  // mountinfo rows; the mount point of "Macintosh HD" carries the space
  // as an escape, as the kernel writes it.
  auto row = [&](int id, const std::string& mp, const std::string& type, const std::string& dev) {
    return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + mp + " rw,relatime shared:1 - " + type + " " +
           dev + " rw\n";
  };
  return row(30, "/", "ext4", "/dev/vda1") + row(31, root + "/Volumes/Macintosh\\040HD", "apfs", "/dev/disk1s5") +
         row(32, root + "/Volumes/BIG", "apfs", "/dev/disk10s1") + row(33, root + "/Volumes/STICK", "msdos", "/dev/disk2s1") +
         row(34, root + "/Volumes/share", "smbfs", "//alice@server/share") +
         row(35, root + "/Volumes/Whole", "hfs", "/dev/disk0") + row(36, root + "/Volumes/Zero", "apfs", "/dev/disk0s2");
}

}  // namespace

TEST(Volumes, WholeDiskNames) {
  struct Case {
    const char* device;
    const char* disk;
  } cases[] = {
      {"/dev/disk2s1", "/dev/disk2"},   {"/dev/disk1s5", "/dev/disk1"}, {"/dev/disk10s1", "/dev/disk10"},
      {"/dev/disk3s2s1", "/dev/disk3"}, {"/dev/disk0", ""},             {"/dev/disks1", ""},
      {"//alice@server/share", ""},     {"devfs", ""},                  {"/dev/disk2s", ""},
      {"x/dev/disk2s1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xd::UnixDiskName(c.device), c.disk) << c.device;
}

TEST(Volumes, MainDiskFromTheMountTable) {
  qv::testkit::TempDir tmp("qv-extdisk");
  std::string table = tmp.File("mountinfo");
  std::ofstream(table) << Fixture(tmp.path());
  xd::Options opts{.root = tmp.path(), .mountinfo = table};
  struct Case {
    const char* volume;
    bool main;
  } cases[] = {
      {"/Volumes/Macintosh HD", true},  // disk1s5
      {"/Volumes/Zero", true},          // disk0s2
      {"/Volumes/BIG", false},          // disk10s1: not disk1
      {"/Volumes/STICK", false},        // disk2s1
      {"/Volumes/share", false},        // a network share has no disk
      {"/Volumes/Whole", false},        // no slice: no disk name
      {"/Volumes/Nothing", false},      // nothing mounted there (yet)
  };
  for (const auto& c : cases) EXPECT_EQ(xd::IsMainDisk(xd::RealPath(c.volume, opts), opts), c.main) << c.volume;
  // A mount point given with a trailing slash matches too.
  EXPECT_TRUE(xd::IsMainDisk(xd::RealPath("/Volumes/Zero", opts) + "/", opts));
  // An unreadable table counts as not the main disk.
  opts.mountinfo = tmp.File("absent");
  EXPECT_FALSE(xd::IsMainDisk(xd::RealPath("/Volumes/Zero", opts), opts));
}

TEST(Volumes, WatcherAnnouncesVolumesAfterTheDelay) {
  qv::testkit::TempDir tmp("qv-extdisk");
  std::string table = tmp.File("mountinfo");
  std::ofstream(table) << Fixture(tmp.path());
  qv::ManualClock clock;
  xd::Options opts{.root = tmp.path(), .mountinfo = table, .clock = &clock};
  fs::create_directories(xd::VolumesDir(opts));
  xd::EveQueue mounts(1);
  auto ctx = qv::Context::Background().Child();
  qv::WaitGroup watching;
  watching.Add();
  opts.on_watching = [&](const std::string&) { watching.Done(); };
  std::thread watcher([&] { xd::ExternalDiskWatcher(ctx, mounts, opts); });
  struct Join {
    qv::Context ctx;
    std::thread& t;
    ~Join() {
      ctx.Cancel();
      if (t.joinable()) t.join();
    }
  } join{ctx, watcher};
  watching.Wait();

  fs::create_directory(xd::RealPath("/Volumes/STICK", opts));
  fs::create_directory(xd::RealPath("/Volumes/Macintosh HD", opts));
  ASSERT_TRUE(clock.WaitForSleepers(2, 10s));
  EXPECT_FALSE(mounts.TakeFor(50ms).has_value());  // nothing before the delay
  clock.Advance(5s);
  auto e = Next(mounts);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, xd::kVolumeMounted);
  EXPECT_EQ(e->FilePath, "/Volumes/STICK");
  EXPECT_FALSE(mounts.TakeFor(100ms).has_value());  // the main disk gives no notice

  fs::remove(xd::RealPath("/Volumes/STICK", opts));
  e = Next(mounts);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, xd::kVolumeUnmounted);
  EXPECT_EQ(e->FilePath, "/Volumes/STICK");

  // Stopping while a check waits its delay: the check ends without a notice.
  fs::create_directory(xd::RealPath("/Volumes/LATE", opts));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  ctx.Cancel();
  watcher.join();
  clock.Advance(10s);
  EXPECT_FALSE(mounts.TakeFor(50ms).has_value());
}

// A tmpfs mounted at <root>/Volumes/STICK for one test.
class MountedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // Mounts stay in a mount namespace of the test's own when it can have
    // one, so a test that dies leaves nothing mounted on the machine.
    static const bool own_ns = ::unshare(CLONE_NEWNS) == 0 &&
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    (void)own_ns;
    opts_.root = tmp_.path();
    opts_.volume_latency = 300ms;
    real_ = xd::RealPath("/Volumes/STICK", opts_);
    fs::create_directories(real_);
    ASSERT_EQ(::mount("qv-h4-stick", real_.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    mounted_ = true;
    src_ = tmp_.File("report.docx");
    std::ofstream(src_) << std::string(200000, 'x');
    qv::WaitGroup watching;
    watching.Add();
    opts_.on_watching = [&](const std::string&) { watching.Done(); };
    monitor_ = std::thread([this] { xd::ExternalDiskMonitor(ctx_, "/Volumes/STICK", copies_, opts_); });
    watching.Wait();
    opts_.on_watching = nullptr;
  }
  void TearDown() override {
    ctx_.Cancel();
    if (monitor_.joinable()) monitor_.join();
    if (mounted_) ::umount2(real_.c_str(), MNT_DETACH);
  }
  // Every event within a quiet second after the command.
  std::vector<std::string> Run(const std::string& cmd) {
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> out;
    while (auto e = copies_.TakeFor(1500ms)) {
      EXPECT_EQ(e->Type, xd::kFileCreated);
      out.push_back(e->FilePath);
    }
    return out;
  }

  qv::testkit::TempDir tmp_{"qv-h4-vol"};
  xd::Options opts_;
  std::string real_, src_;
  bool mounted_ = false;
  xd::EveQueue copies_{500};
  qv::Context ctx_ = qv::Context::Background().Child();
  std::thread monitor_;
};

TEST_F(MountedVolume, OneCopyEventPerCompleteFile) {
  struct Case {
    const char* what;
    std::string cmd;
    std::vector<std::string> want;
  } cases[] = {
      {"cp", "cp " + src_ + " " + real_ + "/report.docx", {"/Volumes/STICK/report.docx"}},
      // rsync writes a temporary name and renames it into place.
      {"rsync", "rsync " + src_ + " " + real_ + "/synced.docx", {"/Volumes/STICK/synced.docx"}},
      {"rename into place", "cp " + src_ + " " + real_ + "/.tmp && mv " + real_ + "/.tmp " + real_ + "/moved.docx",
       {"/Volumes/STICK/moved.docx"}},
      {"a new subtree", "mkdir -p " + real_ + "/a/b && cp " + src_ + " " + real_ + "/a/b/deep.docx",
       {"/Volumes/STICK/a/b/deep.docx"}},
      {"a directory alone", "mkdir " + real_ + "/empty", {}},
      {"several files", "cp " + src_ + " " + real_ + "/one && cp " + src_ + " " + real_ + "/two",
       {"/Volumes/STICK/one", "/Volumes/STICK/two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.cmd), c.want) << c.what;
}

TEST_F(MountedVolume, FullQueueDoesNotHoldTheMonitorPastItsEnd) {
  xd::EveQueue tiny(1);
  auto ctx = qv::Context::Background().Child();
  qv::WaitGroup watching;
  watching.Add();
  xd::Options opts = opts_;
  opts.on_watching = [&](const std::string&) { watching.Done(); };
  std::thread m([&] { xd::ExternalDiskMonitor(ctx, "/Volumes/STICK", tiny, opts); });
  watching.Wait();
  // Two files for a queue of one: the monitor waits for room.
  std::ofstream(real_ + "/f1") << "x";
  std::ofstream(real_ + "/f2") << "x";
  for (int i = 0; i < 100 && tiny.Size() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(tiny.Size(), 1u);
  ctx.Cancel();
  m.join();  // returns although its queue stays full
}
