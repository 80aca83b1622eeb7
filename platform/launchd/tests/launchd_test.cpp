#include "qv/launchd/launchd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/fakemac/fakemac.h"
#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace qv::launchd {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kKeyOrder = {"Label",         "ProgramArguments", "WorkingDirectory", "SessionCreate",
                                            "KeepAlive",     "RunAtLoad",        "Disabled"};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keys of the top-level dictionary, in file order.
std::vector<std::string> Keys(const std::string& xml) {
  std::vector<std::string> out;
  for (size_t pos = 0; (pos = xml.find("<key>", pos)) != std::string::npos;) {
    size_t end = xml.find("</key>", pos);
    out.push_back(xml.substr(pos + 5, end - pos - 5));
    pos = end;
  }
  return out;
}

class NullBody : public Interface {
 public:
  Error Start(Service&) override { return {}; }
  Error Stop(Service&) override { return {}; }
};

class LaunchdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakemac::FakeTools::Install();
    ASSERT_TRUE(fake.ok()) << fake.error().Text();
    fake_ = std::move(*fake);
    std::string tmpl = qv::testkit::TempTemplate("qv-launchd");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/Library/LaunchDaemons");
    SetSystemRoot(root_);
    SetToolRoot(fake_->Root());
    Config c;
    c.name = "net.quorvane.service";
    c.display_name = "QuorVane Service";
    c.description = "Service for QuorVane";
    c.working_directory = "/usr/local/quorvane";
    c.run_at_load = true;
    auto svc = Service::New(body_, c);
    ASSERT_TRUE(svc.ok());
    svc_ = std::move(*svc);
    path_ = root_ + "/Library/LaunchDaemons/net.quorvane.service.plist";
  }
  void TearDown() override {
    SetSystemRoot("");
    fs::remove_all(root_);
  }
  std::vector<std::vector<std::string>> Launchctl() {
    std::vector<std::vector<std::string>> out;
    for (auto& c : fake_->Calls()) {
      EXPECT_EQ(c.tool, "launchctl");
      out.push_back(c.args);
    }
    return out;
  }

  NullBody body_;
  std::unique_ptr<fakemac::FakeTools> fake_;
  std::unique_ptr<Service> svc_;
  std::string root_, path_;
};

TEST_F(LaunchdTest, InstallWritesDescription) {
  mode_t old = ::umask(0077);
  Error err = svc_->Control("install");
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(svc_->ConfigPath(), path_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // whatever the umask
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string want = std::string(
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                               "<plist version=\"1.0\">\n<dict>\n"
                               "\t<key>Label</key>\n\t<string>net.quorvane.service</string>\n"
                               "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>") +
                           exe +
                           "</string>\n\t</array>\n"
                           "\t<key>WorkingDirectory</key>\n\t<string>/usr/local/quorvane</string>\n"
                           "\t<key>SessionCreate</key>\n\t<false/>\n"
                           "\t<key>KeepAlive</key>\n\t<true/>\n"
                           "\t<key>RunAtLoad</key>\n\t<true/>\n"
                           "\t<key>Disabled</key>\n\t<false/>\n"
                           "</dict>\n</plist>\n";
  EXPECT_EQ(ReadFile(path_), want);
  EXPECT_TRUE(Launchctl().empty());  // installing does not load
}

// An independent reader (libplist) takes the file and keeps the key order.
TEST_F(LaunchdTest, PlistutilReadsKeysInOrder) {
  if (::access("/usr/bin/plistutil", X_OK) != 0) GTEST_SKIP() << "plistutil (libplist-utils) missing";
  Config c = svc_->config();
  c.working_directory = "/opt/a&b <x> \"q\" 'y'";
  auto svc = Service::New(body_, c);
  ASSERT_TRUE((*svc)->Install().ok());
  const std::string bin = root_ + "/out.bin", xml = root_ + "/out.xml";
  ASSERT_EQ(std::system(("plistutil -i '" + path_ + "' -o '" + bin + "' -f bin").c_str()), 0);
  ASSERT_EQ(std::system(("plistutil -i '" + bin + "' -o '" + xml + "' -f xml").c_str()), 0);
  auto back = ReadFile(xml);
  EXPECT_EQ(Keys(back), kKeyOrder);
  EXPECT_NE(back.find("<string>/opt/a&amp;b &lt;x&gt; \"q\" 'y'</string>"), std::string::npos) << back;
  EXPECT_NE(back.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos) << back;
}

TEST_F(LaunchdTest, SecondInstallKeepsFirstFile) {
  ASSERT_TRUE(svc_->Install().ok());
  { std::ofstream(path_, std::ios::app) << "<!-- edited -->\n"; }
  const std::string before = ReadFile(path_);
  Error err = svc_->Control("install");
  EXPECT_EQ(err.Text(), "Failed to install QuorVane Service: Init already exists: " + path_);
  EXPECT_EQ(ReadFile(path_), before);
  // A dangling link at the path counts as existing: nothing is written through it.
  fs::remove(path_);
  fs::create_symlink(root_ + "/elsewhere.plist", path_);
  EXPECT_EQ(svc_->Install().Text(), "Init already exists: " + path_);
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere.plist"));
}

TEST_F(LaunchdTest, ActionsRunLaunchctl) {
  struct Case {
    const char* action;
    std::vector<std::vector<std::string>> calls;
  };
  const Case cases[] = {
      {"start", {{"load", path_}}},
      {"stop", {{"unload", path_}}},
      {"restart", {{"unload", path_}, {"load", path_}}},
  };
  for (const auto& c : cases) {
    fake_->ClearCalls();
    Error err = svc_->Control(c.action);
    EXPECT_TRUE(err.ok()) << c.action << ": " << err.Text();
    EXPECT_EQ(Launchctl(), c.calls) << c.action;
  }
}

TEST_F(LaunchdTest, UninstallUnloadsThenDeletes) {
  ASSERT_TRUE(svc_->Install().ok());
  // A failing unload does not keep the file.
  ASSERT_TRUE(fake_->SetFixture("launchctl.unload", "", "Could not find specified service\n").ok());
  EXPECT_TRUE(svc_->Control("uninstall").ok());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(Launchctl(), (std::vector<std::vector<std::string>>{{"unload", path_}}));
  EXPECT_EQ(svc_->Control("uninstall").Text(),
            "Failed to uninstall QuorVane Service: remove " + path_ + ": no such file or directory");
}

TEST_F(LaunchdTest, LaunchctlFailures) {
  ASSERT_TRUE(fake_->SetFixture("launchctl.load", "loaded\n", "Load failed: 5: Input/output error\n", 0).ok());
  EXPECT_EQ(svc_->Control("start").Text(),
            "Failed to start QuorVane Service: \"launchctl\" failed with stderr: Load failed: 5: Input/output error\n");
  ASSERT_TRUE(fake_->SetFixture("launchctl.unload", "", "", 3).ok());
  EXPECT_EQ(svc_->Control("stop").Text(), "Failed to stop QuorVane Service: \"launchctl\" failed: exit status 3");
  // A failed stop ends a restart before its start.
  fake_->ClearCalls();
  EXPECT_EQ(svc_->Control("restart").Text(),
            "Failed to restart QuorVane Service: \"launchctl\" failed: exit status 3");
  EXPECT_EQ(Launchctl(), (std::vector<std::vector<std::string>>{{"unload", path_}}));
  // Never Debian's tools: a missing fake is an error, not a fallback.
  fs::remove(fake_->Root() + "/bin/launchctl");
  EXPECT_EQ(svc_->Start().Text(),
            "\"launchctl\" failed: fork/exec " + fake_->Root() + "/bin/launchctl: no such file or directory");
}

TEST_F(LaunchdTest, UnknownAction) {
  EXPECT_EQ(svc_->Control("bogus").Text(), "Failed to bogus QuorVane Service: Unknown action bogus");
  EXPECT_TRUE(Launchctl().empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST(LaunchdServiceTest, NamesAndEscaping) {
  NullBody body;
  EXPECT_FALSE(Service::New(body, Config{}).ok());
  Config named;
  named.name = "a.b";
  auto svc = Service::New(body, named);
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->String(), "a.b");
  EXPECT_EQ(EscapeXml("a&b<c>\"d\"'e'\tf\n"), "a&amp;b&lt;c&gt;&#34;d&#34;&#39;e&#39;&#x9;f&#xA;");
  Config c;
  c.name = "x";
  c.arguments = {"-v"};
  auto xml = RenderPlist(c, "/bin/q");
  EXPECT_NE(xml.find("<array>\n\t\t<string>/bin/q</string>\n\t\t<string>-v</string>\n\t</array>"),
            std::string::npos);
  EXPECT_EQ(xml.find("WorkingDirectory"), std::string::npos);  // not set, not written
}

// The helper daemon, its standard output read line by line.
class Helper {
 public:
  explicit Helper(const char* arg) {
    process::Command c;
    c.program = QV_RUN_HELPER;
    if (arg) c.args = {arg};
    c.err = process::Output::kInherit;
    auto child = process::Start(c);
    if (!child.ok()) return;
    child_ = std::move(*child);
    out_ = ::fdopen(child_.OutFd().Release(), "r");
  }
  ~Helper() {
    if (out_) std::fclose(out_);
  }
  // Next line without its end; "" at end of output or after 10 s.
  std::string Line() {
    if (!out_) return "";
    pollfd pfd{::fileno(out_), POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return "";
    std::array<char, 256> buf{};
    if (!std::fgets(buf.data(), buf.size(), out_)) return "";
    std::string s(buf.data());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Its exit code, or 128 + the signal that ended it.
  int Wait() {
    auto status = child_.Wait();
    return status.ok() ? process::ExitError(*status).Code() : -1;
  }
  pid_t pid() const { return child_.Pid(); }

 private:
  process::Child child_;
  FILE* out_ = nullptr;
};

TEST(LaunchdRunTest, TermOrIntStopsTheBody) {
  for (int sig : {SIGTERM, SIGINT}) {
    Helper h(nullptr);
    ASSERT_GT(h.pid(), 0);
    ASSERT_EQ(h.Line(), "started");
    ASSERT_EQ(::kill(h.pid(), sig), 0);  // to the process, not to a thread
    EXPECT_EQ(h.Line(), "stopped") << sig;
    EXPECT_EQ(h.Wait(), 0) << sig;
  }
}

TEST(LaunchdRunTest, StartErrorReturnsWithoutWaiting) {
  Helper h("fail");
  ASSERT_GT(h.pid(), 0);
  EXPECT_EQ(h.Line(), "run: cannot start");
  EXPECT_EQ(h.Wait(), 3);
}

}  // namespace
}  // namespace qv::launchd
