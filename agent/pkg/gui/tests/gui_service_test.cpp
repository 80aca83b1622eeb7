// The GUI service on 127.0.0.1:31056 as the desktop client sees it: every
// call goes through an independent client (Python's grpcio with the
// protoc-made module), the rest of the agent is a fake backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deny_open.h"
#include "fake_backend.h"
#include "qv/agent/gui/daemon_job.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/remind/reminder.h"
#include "qv/paths.h"
#include "qv/clock.h"
#include "qv/process/process.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"
#include "qv/thread.h"

namespace qv::agent::gui {
namespace {

namespace fs = std::filesystem;
using testkit::Eventually;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;  // the console user of these tests
// Both ids have the form the service accepts, 32 lower-case hex digits. Tests that need an unknown
// id must keep to that form, or the request is turned away before any lookup.
const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";

// getline drops the newline and adds no empty entry after a final one, so "a\n" gives one line and
// empty output gives none. Call relies on this to tell a single answer from anything else.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The client's command line, run as `uid` (-1: as this process).
process::Command ClientCommand(const std::string& method, const std::string& request,
                               const std::vector<std::string>& choices, int uid, int port) {
  process::Command c;
  std::vector<std::string> args = {GUI_CLIENT, GUI_PY_MODULE, std::to_string(port), method, request};
  args.insert(args.end(), choices.begin(), choices.end());
  if (uid < 0) {
    c.program = "/usr/bin/python3";
  } else {
    // setpriv switches to the uid, and to the gid of the same number, before it starts Python, so
    // the client's socket belongs to that account. This works only when the test itself runs as
    // root.
    c.program = "/usr/bin/setpriv";
    args.insert(args.begin(), {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                               "/usr/bin/python3"});
  }
  c.args = args;
  // Only a call with source choices loads the BIND_SHIM library into the client. The tests that
  // need other variables pass no choices and set env themselves afterwards.
  if (!choices.empty()) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + BIND_SHIM};
    c.env = env;
  }
  // Error output joins the answers, so a Python traceback shows up in the text of the failed
  // check.
  c.err = process::Output::kToOut;
  return c;
}

// Log lines of the GUI module, kept for the test.
class Capture : public log::Sink {
 public:
  // The job logs from its own threads while the test polls Has, hence the lock in both. The
  // newline keeps a search text from matching across the end of one message and the start of the
  // next.
  void Write(const log::Entry& e) override {
    std::lock_guard lock(mu_);
    text_ += e.message + "\n";
  }
  bool Has(const std::string& what) {
    std::lock_guard lock(mu_);
    return text_.find(what) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One GUI job on the fixed port over a fake backend.
struct Agent {
  Agent(std::shared_ptr<FakeBackend> backend, ManualClock& clock,
        std::function<std::string()> console = [] { return std::string("daemon"); }) {
    GuiOptions opts{.clock = clock};
    opts.console_user = std::move(console);
    // The callback writes to this object from the job's side, so an Agent must stay where it was
    // built until Stop has joined the runner.
    opts.listening = [this](int) { listening = true; };
    job = std::make_shared<GuiDaemonJob>(std::move(backend), opts);
    runner = Thread("gui job", [this] { job->Start(Context::Background()); });
  }
  ~Agent() { Stop(); }
  // The destructor calls this again after a test has already done so, so stopping the job and
  // joining the thread must both bear a second call.
  void Stop() {
    job->Stop();
    runner.Join();
  }
  std::atomic<bool> listening{false};
  std::shared_ptr<GuiDaemonJob> job;
  Thread runner;
};

class GuiService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.File("quarantine"));
    fs::create_directories(root.File("Users/daemon/Downloads"));
    backend = std::make_shared<FakeBackend>(root.File("quarantine"));
    backend->home = root.File("Users/daemon");
    agent = std::make_unique<Agent>(backend, clock);
    // A client started before the job listens would find no server, so no test body runs until the
    // port is open.
    ASSERT_TRUE(Eventually([&] { return agent->listening.load(); }));
  }
  // Ends the job while the backend, the clock and the folder still exist, and frees the fixed port
  // for the next test's job.
  void TearDown() override { agent.reset(); }

  // One call as root; its one line.
  std::string Call(const std::string& method, const std::string& request = "") {
    auto out = process::Run(ClientCommand(method, request, {}, -1, kListenPort));
    if (!out.ok()) return "run: " + out.error().Text();
    auto lines = Lines(out->out);
    // A traceback or an empty output is not passed off as an answer: anything but exactly one line
    // comes back marked, with the whole output behind the mark.
    return lines.size() == 1 ? lines[0] : "unexpected output: " + out->out;
  }
  // One client process tries all the choices and prints one line for each, in the order given. A
  // client that could not be run gives a single "run:" line, which the caller's size check
  // catches.
  std::vector<std::string> CallFrom(int uid, const std::string& method, const std::vector<std::string>& choices) {
    auto out = process::Run(ClientCommand(method, "", choices, uid, kListenPort));
    return out.ok() ? Lines(out->out) : std::vector<std::string>{"run: " + out.error().Text()};
  }
  // The content plays no part, because a file becomes a threat only through AddEvent. It must
  // exist, though, since results list only threats whose file is in place. The temporary stream
  // closes at the end of its statement, so the file is complete on return.
  std::string Infected(const std::string& name) {
    std::string path = root.File("Users/daemon/Downloads/" + name);
    std::ofstream(path) << "X5O!P%@AP";
    return path;
  }

  testkit::TempDir root{"qv-gui"};
  ManualClock clock;
  std::shared_ptr<FakeBackend> backend;
  std::unique_ptr<Agent> agent;
};

// The client's text leaves out fields that hold their default, so success: false is never printed
// and a missing match means a refusal or a failed call. The leading space keeps a longer field
// name that ends in "success" from matching.
bool Ok(const std::string& line) { return line.find(" success: true") != std::string::npos; }

TEST_F(GuiService, WithoutThePolicyJobEventMethodsFailAndModuleStatusAnswers) {
  backend->policy_job = false;
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GetLatestAvScanningResult", ""},
      {"LaunchAvScanning", ""},
      {"DoQuarantineOperation", "uuid: \"" + kId1 + "\""},
      {"GetAvQuarantineZoneItems", ""},
      {"DeleteAvQuarantineZoneItem", "uuid: \"" + kId1 + "\""},
      {"RestoreAvQuarantineZoneItem", "uuid: \"" + kId1 + "\""},
      {"GetAsyncNotificationData", "uuid: \"" + kId1 + "\""},
  };
  for (const auto& [method, request] : calls) {
    std::string line = Call(method, request);
    EXPECT_NE(line.find("message: \"failed to fetch av cfg\""), std::string::npos) << method << ": " << line;
    EXPECT_FALSE(Ok(line)) << method << ": " << line;
  }
  // Zero here shows that the seven methods gave up before they looked up an event or touched a
  // file, and not merely that they reported failure.
  EXPECT_EQ(backend->StoreCalls(), 0);
  EXPECT_EQ(backend->ScansRunning(), 0);
  EXPECT_NE(Call("GetAvModuleStatus").find("success: true enabled: true"), std::string::npos);
  EXPECT_NE(Call("GetModuleStatus").find("success: true av_module_enabled: true"), std::string::npos);
  // Data-loss prevention enabled while its audit source is down: said.
  backend->status = ModuleStatus{true, true};
  backend->receiving = false;
  EXPECT_NE(Call("GetModuleStatus").find("success: true message: \"not receiving\""), std::string::npos)
      << Call("GetModuleStatus");
  backend->receiving = true;
  EXPECT_EQ(Call("GetModuleStatus").find("not receiving"), std::string::npos);
  // When the status itself cannot be fetched, the error's text becomes the reply's message.
  backend->status = Error::New("connection refused");
  EXPECT_NE(Call("GetModuleStatus").find("message: \"connection refused\""), std::string::npos);
}

TEST_F(GuiService, ResultsQuarantineZoneRestoreAndNotice) {
  EXPECT_NE(Call("GetLatestAvScanningResult").find("success: true message: \"success\" is_clean: true"),
            std::string::npos);
  const std::string path = Infected("eicar.com");
  // The number is the event's threat type: 10 must reach the client as THREAT_TYPE_MINER, as the
  // notice test expects 3 to arrive as THREAT_TYPE_BACKDOOR.
  backend->AddEvent(kId1, path, 10);
  backend->AddEvent(kId2, root.File("Users/daemon/gone.bin"), 2);  // its file is gone: never listed
  std::string latest = Call("GetLatestAvScanningResult");
  EXPECT_NE(latest.find("threat_items { uuid: \"" + kId1 + "\" av_type: THREAT_TYPE_MINER file_path: \"" + path +
                        "\" can_quarantine: true }"),
            std::string::npos)
      << latest;
  EXPECT_EQ(latest.find(kId2), std::string::npos) << latest;
  EXPECT_EQ(latest.find("is_clean"), std::string::npos) << latest;

  // Only the uuid selects what is quarantined.
  EXPECT_TRUE(Ok(Call("DoQuarantineOperation", "uuid: \"" + kId1 + "\" file_path: \"/etc/passwd\"")));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // The event stays in the store after the quarantine. Its file was renamed into the quarantine
  // folder, so the path is no longer in place, the listing skips it and the result turns clean.
  EXPECT_NE(Call("GetLatestAvScanningResult").find("is_clean: true"), std::string::npos);
  std::string zone = Call("GetAvQuarantineZoneItems");
  EXPECT_NE(zone.find("items { uuid: \"" + kId1 + "\" av_type: THREAT_TYPE_MINER file_path: \"" + path +
                      "\" time_stamp: 1700000000 }"),
            std::string::npos)
      << zone;  // ALLOW_RESTORE is the default: no status on the wire

  // The notice: success under field 3 (tag 0x18), message under 4.
  std::string notice = Call("GetAsyncNotificationData", "uuid: \"" + kId1 + "\"");
  EXPECT_NE(notice.find("notification_type: AV_NOTIFICATION_TYPE_1"), std::string::npos) << notice;
  EXPECT_NE(notice.find("quarantine: true"), std::string::npos) << notice;
  // The raw bytes are searched because the text form shows field names but not their numbers, and
  // a client built from the same module would hide a changed number.
  EXPECT_NE(notice.find("18012207" "73756363657373"), std::string::npos) << notice;
  // Thirty-two times "e" is a well-formed id, so this UNKNOWN comes from the failed lookup and not
  // from the id's form. rfind with position 0 tests only the start of the line.
  EXPECT_EQ(Call("GetAsyncNotificationData", "uuid: \"" + std::string(32, 'e') + "\"").rfind("2:UNKNOWN", 0), 0u);

  // Restore goes to the event's path, whatever the request names.
  const std::string elsewhere = root.File("elsewhere");
  EXPECT_TRUE(Ok(Call("RestoreAvQuarantineZoneItem", "uuid: \"" + kId1 + "\" file_path: \"" + elsewhere + "\"")));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(elsewhere));
  // A restore is the quarantine in reverse: the rename puts the file back and the record is
  // erased, so the threat is listed again and leaves the zone.
  EXPECT_NE(Call("GetLatestAvScanningResult").find(kId1), std::string::npos);
  EXPECT_EQ(Call("GetAvQuarantineZoneItems").find(kId1), std::string::npos);
  // Deleting what has no record succeeds.
  EXPECT_TRUE(Ok(Call("DeleteAvQuarantineZoneItem", "uuid: \"" + kId2 + "\"")));
}

// A result is clean only when no threat is listed and the latest scan read
// every file still in place in full; both scan-result methods say the same.
TEST_F(GuiService, FilesNotScannedInFullAreNeverClean) {
  backend->scanner_nil = true;  // the launch answers at once
  const std::string big = Infected("big.com");
  const std::string gone = root.File("Users/daemon/gone.com");
  struct Case {
    const char* name;
    bool threat;
    NotScannedFiles not_scanned;
    std::string want;  // the reply up to its threat items
  };
  // NotScannedFiles holds a total and the paths that were kept. Kept files that are gone come off
  // the total: {1, {gone}} leaves 0 and the result is clean, {3, {gone}} leaves 3 - 1 = 2 with no
  // path to name, and {3, {big, gone, big}} leaves 2 with big as the example.
  const std::vector<Case> cases = {
      {"all clean", false, {}, "success: true message: \"success\" is_clean: true"},
      {"a threat", true, {}, "success: true message: \"success\" threat_items {"},
      {"a file not scanned", false, {1, {big}}, "success: true message: \"not scanned in full: " + big + "\""},
      {"a threat and a file not scanned", true, {1, {big}},
       "success: true message: \"not scanned in full: " + big + "\" threat_items {"},
      {"the file not scanned is gone since", false, {1, {gone}}, "success: true message: \"success\" is_clean: true"},
      {"more than were kept", false, {3, {gone}}, "success: true message: \"not scanned in full: 2 files\""},
      {"several, some in place", false, {3, {big, gone, big}},
       "success: true message: \"not scanned in full: 2 files, such as " + big + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->SetNotScanned(c.not_scanned);
    if (c.threat) backend->AddEvent(kId1, Infected("threat.com"), 10);
    for (const char* method : {"GetLatestAvScanningResult", "LaunchAvScanning"}) {
      const std::string line = Call(method);
      // The text starts after the second space. In a line without a space npos + 1 wraps to 0, the
      // second search finds nothing either, and the whole line is compared and shown.
      const size_t hex_end = line.find(' ', line.find(' ') + 1);  // "0:OK <hex> <text>"
      const std::string text = hex_end == std::string::npos ? line : line.substr(hex_end + 1);
      // The threat item that follows holds an id and a path, so with a threat only the start is
      // compared. Without one the text must match to its end, which also shows that is_clean is
      // absent where it is not expected.
      if (c.threat) {
        EXPECT_EQ(text.rfind(c.want, 0), 0u) << method << ": " << line;
      } else {
        EXPECT_EQ(text, c.want) << method << ": " << line;
      }
    }
    // The event stays in the fake for the cases that follow. Removing its file is what takes it
    // out of their results, and a later threat case writes the file anew. Where there is no such
    // file, remove does nothing.
    fs::remove(root.File("Users/daemon/Downloads/threat.com"));
  }
}

TEST_F(GuiService, RequestIdsTheAgentNeverMakesNameNothing) {
  backend->AddEvent(kId1, Infected("a"), 2);
  // Each id breaks the form in its own way: empty, path parts, a wildcard, far too long, or a real
  // id inside a path. The last has the right length, 6 + 26 = 32, and fails only by its upper-case
  // letters.
  for (const std::string& uuid : {std::string(), std::string(".."), std::string("a/b"), std::string("%"),
                                  std::string(10 * 1024, 'a'), "../" + kId1, kId1 + "/..", std::string("ABCDEF") + kId1.substr(6)}) {
    const std::string req = "uuid: \"" + uuid + "\" file_path: \"/etc/passwd\"";
    SCOPED_TRACE(uuid.substr(0, 40));
    EXPECT_FALSE(Ok(Call("DoQuarantineOperation", req)));
    EXPECT_FALSE(Ok(Call("RestoreAvQuarantineZoneItem", req)));
    // Deletion differs from the other three: an id that names nothing has no record, and deleting
    // what has no record counts as done.
    EXPECT_TRUE(Ok(Call("DeleteAvQuarantineZoneItem", req)));
    EXPECT_EQ(Call("GetAsyncNotificationData", "uuid: \"" + uuid + "\"").rfind("2:UNKNOWN", 0), 0u);
  }
  // The fake counts QueryEvent, QuarFile, RecoverFile and DeleteQuarFile, so zero means that none
  // of these ids reached them. Its record lookup is not counted.
  EXPECT_EQ(backend->StoreCalls(), 0);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(GuiService, FullDiskAccessCheck) {
  const std::string safari = root.File("Users/daemon/Library/Safari");
  struct Case {
    const char* name;
    bool av, dlp;
    Result<helper::OSVersion> os;
    bool folder, denied;
    bool want;
    std::string message;
  };
  // Only a refused open takes the permission away. With both modules off, a missing folder, an old
  // system or an unreadable version the answer stays true, the last two with a message. 10.15.0 is
  // probed while 10.14.6 is not.
  const std::vector<Case> cases = {
      {"both off: no probe", false, false, helper::OSVersion{14, 2, 0}, true, true, true, ""},
      {"refused", true, false, helper::OSVersion{10, 15, 0}, true, true, false, ""},
      {"dlp alone needs it", false, true, helper::OSVersion{13, 0, 0}, true, true, false, ""},
      {"readable", true, false, helper::OSVersion{14, 2, 0}, true, false, true, ""},
      {"missing folder", true, false, helper::OSVersion{14, 2, 0}, false, false, true, ""},
      {"too old", true, false, helper::OSVersion{10, 14, 6}, true, true, true,
       "10.14.6 not support full-disk permission check"},
      {"version unreadable", true, false, Error::New("no version file"), true, true, true, "no version file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(safari);
    if (c.folder) fs::create_directories(safari);
    backend->av_enabled = c.av;
    backend->dlp_enabled = c.dlp;
    backend->os = c.os;
    std::unique_ptr<DenyOpen> deny;
    if (c.denied) {
      // The listener marks the folder itself, so the folder must exist first. It refuses root's
      // opens too, which file modes would not do. It ends with each pass, before the next
      // remove_all has to open the folder.
      deny = std::make_unique<DenyOpen>(safari);
      ASSERT_TRUE(deny->ok()) << "fanotify needs root";
    }
    std::string line = Call("CheckMacosPermission");
    EXPECT_TRUE(Ok(line)) << line;
    EXPECT_EQ(line.find("has_full_disk_permission: true") != std::string::npos, c.want) << line;
    // For an empty expected message this looks for an empty message field in the text, which must
    // not be there.
    EXPECT_EQ(line.find("message: \"" + c.message + "\"") != std::string::npos, !c.message.empty()) << line;
  }
  // What the user puts in the folder's place is neither waited on nor
  // followed: a FIFO (an open would wait for a writer for ever) and links
  // to a FIFO and to a device. Each call answers at once.
  fs::remove_all(safari);
  const std::string fifo = root.File("Users/daemon/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  backend->av_enabled = true;
  backend->os = helper::OSVersion{14, 2, 0};
  for (const char* kind : {"fifo", "link to fifo", "link to device", "link in the path"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(safari);
    // Removing Library takes Safari with it, so each kind starts from an empty, real folder.
    // remove_all deletes a link itself and leaves its target alone.
    fs::remove_all(root.File("Users/daemon/Library"));
    fs::create_directories(root.File("Users/daemon/Library"));
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(safari.c_str(), 0600), 0);
    } else if (std::string(kind) == "link to fifo") {
      fs::create_symlink(fifo, safari);
    } else if (std::string(kind) == "link to device") {
      fs::create_symlink("/dev/zero", safari);
    } else {
      // Here the link is a parent folder and not the last part of the path: Library leads to
      // elsewhere, where a real Safari folder stands.
      fs::remove_all(root.File("Users/daemon/Library"));
      fs::create_directories(root.File("Users/daemon/elsewhere/Safari"));
      fs::create_directory_symlink(root.File("Users/daemon/elsewhere"), root.File("Users/daemon/Library"));
    }
    std::string line = Call("CheckMacosPermission");
    EXPECT_TRUE(Ok(line)) << line;
    EXPECT_NE(line.find("has_full_disk_permission: true"), std::string::npos) << line;
  }
  fs::remove_all(root.File("Users/daemon/Library"));
  // Without a home for the console user there is no folder to probe, and the answer is the same as
  // for a missing one.
  backend->home = "";
  EXPECT_NE(Call("CheckMacosPermission").find("has_full_disk_permission: true"), std::string::npos);
}

TEST_F(GuiService, LaunchEndsAtItsBoundAndStopsTheScheduledScanBeside) {
  backend->AddEvent(kId1, Infected("b"), 9);
  // -1 means not ended yet. ScheduledScan returns true when a stop ended it, so 1 tells a stop
  // from any other end.
  std::atomic<int> scheduled_stopped{-1};
  Thread scheduled("scheduled scan", [&] { scheduled_stopped = backend->ScheduledScan(Context::Background()); });
  // The fake's scan notes the stop count as it begins and ends when the count changes. A stop sent
  // before that moment would not end it, so the scan has to be running first.
  ASSERT_TRUE(Eventually([&] { return backend->ScansRunning() == 1; }));
  auto launch = process::Start(ClientCommand("LaunchAvScanning", "", {}, -1, kListenPort));
  ASSERT_TRUE(launch.ok());
  ASSERT_TRUE(Eventually([&] { return backend->ScansRunning() == 2; }));
  // The bound runs on the manual clock, so ten minutes pass at once. The clock moves only after
  // both scans are seen running, otherwise the launch might start after the advance and count from
  // the later time.
  clock.Advance(std::chrono::seconds(600));
  auto status = launch->Wait();
  ASSERT_TRUE(status.ok());
  scheduled.Join();
  EXPECT_EQ(scheduled_stopped.load(), 1);
  // The launch's own scan ended by its bound. The one stop counted here is sent after it and is
  // what ended the scheduled scan.
  EXPECT_EQ(backend->Stops(), 1);
  EXPECT_EQ(backend->ScansRunning(), 0);
}

// A client that gives up its launch ends the scan, and the stop that
// follows ends the scheduled scan beside it too.
TEST_F(GuiService, AClientThatGivesUpEndsItsScan) {
  std::atomic<int> scheduled_stopped{-1};
  Thread scheduled("scheduled scan", [&] { scheduled_stopped = backend->ScheduledScan(Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return backend->ScansRunning() == 1; }));
  process::Command c = ClientCommand("LaunchAvScanning", "", {}, -1, kListenPort);
  // The deadline of one second is the client's and runs in real time. The manual clock stands
  // still in this test, so the launch's own bound cannot be what ends the scan.
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QV_GUI_DEADLINE_S=1"};
  auto out = process::Run(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.rfind("4:DEADLINE_EXCEEDED", 0), 0u) << out->out;
  // The client has already gone when the service notices the cancellation, so the stop has to be
  // waited for and cannot be checked at once.
  ASSERT_TRUE(Eventually([&] { return backend->Stops() == 1; }));
  scheduled.Join();
  EXPECT_EQ(scheduled_stopped.load(), 1);
  EXPECT_TRUE(Eventually([&] { return backend->ScansRunning() == 0; }));
}

TEST_F(GuiService, StopEndsEveryScanAndLaunchWithoutScannerAnswersAtOnce) {
  std::atomic<int> scheduled_stopped{-1};
  Thread scheduled("scheduled scan", [&] { scheduled_stopped = backend->ScheduledScan(Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return backend->ScansRunning() == 1; }));
  EXPECT_NE(Call("StopAvScanning").find("success: true message: \"success\""), std::string::npos);
  scheduled.Join();
  EXPECT_EQ(scheduled_stopped.load(), 1);

  backend->scanner_nil = true;
  backend->AddEvent(kId1, Infected("c"), 2);
  std::string line = Call("LaunchAvScanning");
  EXPECT_TRUE(Ok(line)) << line;
  // A launch without a scanner is no failure: it skips the scan and answers from the stored
  // threats.
  EXPECT_NE(line.find(kId1), std::string::npos) << line;
  EXPECT_EQ(backend->Stops(), 1);  // nothing ran, nothing to stop
}

TEST_F(GuiService, ASecondAgentOnThePortDoesNotServeAndRetries) {
  auto capture = std::make_shared<Capture>();
  // The sink is in place before the second job starts, so that its first failed attempt to listen
  // is not missed.
  log::SetSink(capture);
  // A clock of its own lets the test move the second job to its next try without touching the
  // first. The reversed module status below tells which of the two answered a call.
  ManualClock clock2;
  auto other = std::make_shared<FakeBackend>(root.File("quarantine"));
  other->status = ModuleStatus{false, true};
  Agent second(other, clock2);
  ASSERT_TRUE(Eventually([&] { return capture->Has("failed to listen on 127.0.0.1:31056 for gui server"); }));
  EXPECT_FALSE(second.listening.load());
  EXPECT_NE(Call("GetModuleStatus").find("av_module_enabled: true"), std::string::npos);  // still the first
  // Once the port is free the second takes it at its next try.
  agent->Stop();
  // An advance made before the job sleeps would not shorten that sleep, so the test first waits
  // until the job is asleep on this clock. One second is then enough for the next try.
  ASSERT_TRUE(clock2.WaitForSleepers(1, testkit::kEventuallyLimit));
  clock2.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return second.listening.load(); }));
  EXPECT_NE(Call("GetModuleStatus").find("edlp_module_enabled: true"), std::string::npos);
  second.Stop();
  log::SetSink(nullptr);
}

// The road of a notice: the reminder starts the desktop client as the
// console user, and the client asks this service for the notice's data.
TEST_F(GuiService, ARemindedClientAsksForItsNotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the client as another account";
  const fs::path app = fs::path(root.path()) / "Applications/QuorVane.app/Contents/MacOS";
  fs::create_directories(app);
  fs::permissions(root.path(), fs::perms(0755));
  // The client runs as daemon, so every folder from the bundle up to the temporary root must let
  // other accounts pass. The innermost one is opened to writing below, because the client leaves
  // notices.log there.
  for (fs::path p = app; p != fs::path(root.path()); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  fs::permissions(app, fs::perms(0777));
  fs::copy_file(DESK_CLIENT, app / "QuorVane");
  std::ofstream(app / "callback") << GUI_PY_MODULE << "\n" << kListenPort << "\n";
  const std::string path = Infected("notice.bin");
  backend->AddEvent(kId1, path, 3);
  // The system root is global to the process. It makes the reminder look for the application under
  // the temporary folder, and it is put back only after the reminder has gone out of scope.
  SetSystemRoot(root.path());
  {
    remind::ReminderOptions o;
    o.sudo = SUDO_STAND_IN;
    o.console_user = [] { return Result<std::string>(std::string("daemon")); };
    remind::Reminder reminder(o);
    ASSERT_TRUE(reminder.Remind(kId1, path).ok());
    // Open falls to 0 once the started client has ended, so the log is read only when its line is
    // complete.
    ASSERT_TRUE(Eventually([&] { return reminder.Open() == 0; }));
  }
  SetSystemRoot("");
  std::ifstream in(app / "notices.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind(kId1 + " ", 0), 0u) << line;
  EXPECT_NE(line.find("notification_type: AV_NOTIFICATION_TYPE_1 av_notification_context { uuid: \"" + kId1 +
                      "\" av_type: THREAT_TYPE_BACKDOOR"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("success: true"), std::string::npos) << line;
}

// Each call is checked again: a connection the console user opened is no
// longer served once someone else is at the console.
TEST(GuiServiceCalls, EveryCallIsCheckedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another account";
  testkit::TempDir root{"qv-gui"};
  ManualClock clock;
  auto backend = std::make_shared<FakeBackend>(root.File("q"));
  std::mutex mu;
  std::string console = "daemon";
  // The job asks for the console user from its own threads while the test changes the name, so
  // both sides take mu.
  Agent agent(backend, clock, [&] {
    std::lock_guard lock(mu);
    return console;
  });
  ASSERT_TRUE(Eventually([&] { return agent.listening.load(); }));
  process::Command c = ClientCommand("GetModuleStatus", "", {}, static_cast<int>(kDaemon), kListenPort);
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QV_GUI_AGAIN_ON_STDIN=1"};
  c.in = process::Input::kPipe;
  auto child = process::Start(c);
  ASSERT_TRUE(child.ok());
  std::string out;
  char buf[4096];
  // The first answer must be complete before the console user changes, or the first call itself
  // might be refused. A read of 0 or less means that the client ended early, and its output so far
  // is shown.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(child->Out(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out.rfind("0:OK ", 0), 0u) << out;
  {
    std::lock_guard lock(mu);
    console = "alice";
  }
  ASSERT_EQ(::write(child->In(), "\n", 1), 1);
  child->InFd().Close();
  // Reads until the client closes its output, which also keeps it from blocking on a full pipe
  // before the wait below.
  for (ssize_t n; (n = ::read(child->Out(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ASSERT_TRUE(child->Wait().ok());
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // The connection was let in earlier and still stands, so the refusal arrives as the status of
  // the call and not as the UNAVAILABLE that unserved accounts see in the next test.
  EXPECT_EQ(lines[1].rfind("7:PERMISSION_DENIED", 0), 0u) << out;
}

// Source address and port a caller binds before it connects (port 0: the
// kernel's choice), the service's own port included, over both families.
std::vector<std::string> Sources() {
  std::vector<std::string> out;
  for (const char* fam : {"4", "6"}) {
    for (const char* src : {"127.0.0.1:0", "127.0.0.2:0", "127.0.0.2:31056", "127.0.0.3:31056", "127.1.2.3:31056",
                            "127.255.255.254:31056", "127.0.0.1:31055", "127.0.0.2:31055", "127.0.0.2:1024",
                            "127.0.0.1:65535", "127.0.0.2:65535", "127.0.0.9:40000", "127.0.0.1:40001"})
      out.push_back(std::string(fam) + ":" + src);
  }
  return out;
}

TEST_F(GuiService, OnlyRootAndTheConsoleUserAreServedFromEverySource) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as other accounts";
  const auto sources = Sources();
  struct Who {
    int uid;
    bool served;
  };
  for (const Who& who : {Who{kNobody, false}, Who{0, true}, Who{static_cast<int>(kDaemon), true}}) {
    auto lines = CallFrom(who.uid, "GetAvModuleStatus", sources);
    // The lines are matched to the sources by position, so their number has to agree before the
    // loop indexes both.
    ASSERT_EQ(lines.size(), sources.size()) << who.uid;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(sources[i] + " ", 0), 0u) << lines[i];
      const bool ok = lines[i].find(" 0:OK ") != std::string::npos;
      // Root and daemon must be served from all 26 sources and nobody from none, so neither a low
      // port nor the service's own port number on another loopback address changes the outcome.
      EXPECT_EQ(ok, who.served) << "uid " << who.uid << ": " << lines[i];
      if (!who.served) {
        EXPECT_NE(lines[i].find("UNAVAILABLE"), std::string::npos) << lines[i];
      }
    }
  }
}

}  // namespace
}  // namespace qv::agent::gui
