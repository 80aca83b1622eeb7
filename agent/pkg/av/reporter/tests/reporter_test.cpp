// The event reporter against the stand-in management server: what it sends
// (read back with Debian's python3-protobuf), what it marks, deletes and
// keeps, and that a failed send or a newer detection leaves events unsent.
#include <gtest/gtest.h>

#include <fstream>

#include "qv/agent/av/remediation/quar_box.h"
#include "qv/agent/av/reporter/reporter.h"
#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/g/context.h"
#include "qv/mgmtserver/stand_in.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

using namespace qv::agent;
using namespace qv::agent::av;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr const char* kEventPath = "/api/esec/event/av";

// Runs the reporter with the real client against a local server. The default bridge and the login
// context are shared by the whole process, so SetUp points both at this test's server; the
// reporter finds them through its defaults. The parser here uses the same store as the reporter's
// own, which is how the tests see its marks and deletions.
class AvReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    auto s = storage::Store::Open({dir_.File("kv"), "0123456789abcdef", 0ns, 0ns});
    ASSERT_TRUE(s.ok());
    store_ = *s;
    bridge::remote::SetDefault(bridge::remote::NewRemoteAPIBridge({server_.CAText()}));
    g::ParentProcCtx pc;
    pc.Domain = server_.BaseURL();
    pc.DeviceID = "dev-1";
    pc.IsLogin = true;
    (void)g::SwapParentProcCtx(pc);
    cfg_ = std::make_shared<event::cfg2::AVCfg>();
    auto* o = cfg_->add_threat_opts();
    o->set_threat_type(event::cfg2::THREAT_TYPE_VIRUS);
    o->set_threat_level(event::cfg2::THREAT_LEVEL_LOW);
    parser_ = std::make_shared<event::EventParser>(cfg_, event::ParserEnv{store_, nullptr});
  }
  // Writes the file and stores its event.
  event::ev2::AVEvent Detect(const std::string& name, const std::string& data = kEicar) {
    // No scan takes place: the result is built by hand. The file is written and closed before
    // Parse is called, and truncation lets a second call with the same name replace the content.
    std::ofstream(dir_ / name, std::ios::trunc) << data;
    auto r = std::make_shared<event::shieldpb::AntiVirusScanResult>();
    r->set_success(true);
    r->set_file_name(dir_.File(name));
    r->add_malware_infos()->set_malware_type("Virus");
    event::ResultWithTaskInfo t;
    t.Result = r;
    auto ev = parser_->Parse(t);
    EXPECT_TRUE(ev.ok());
    EXPECT_TRUE(parser_->Save(*ev).ok());
    return *ev;
  }
  // Has three outcomes: true for an event still to be sent, false for a reported one, and nullopt
  // when the lookup fails, as it does after a deletion.
  std::optional<bool> Append(const event::ev2::AVEvent& ev) {
    auto got = parser_->QueryByID(ev.event_id());
    if (!got.ok()) return std::nullopt;
    return got->append();
  }
  // With an empty function the request goes through the default bridge to the server; the empty
  // login function makes Do load the context set in SetUp.
  reporter::EventReporter Reporter(std::function<qv::Error(const qv::Context&, const event::ev2::AVEventRequest&)> fn = {}) {
    return reporter::EventReporter(cfg_, {store_, nullptr, std::move(fn), {}});
  }
  // The last request as python3-protobuf reads it: device id, os, event ids.
  std::string Decoded() {
    // Decoding with another protobuf implementation checks the bytes sent rather than our own
    // reading of them. The recorded body is base64, which has no quote character and so fits the
    // Python literal. Paths are cut to the file name and sorted, so neither the temporary
    // directory nor the store's order matters. A failed run returns its error text, which then
    // shows up in the comparison.
    auto recs = server_.Records(kEventPath);
    if (recs.empty()) return "<none>";
    std::string py = "import base64,sys; sys.path.insert(0, '" QV_AGENT_PROTO_PY "');"
                     "from event.v2 import av_event_pb2 as m; r = m.AVEventRequest();"
                     "r.ParseFromString(base64.b64decode('" + recs.back()["body"].get<std::string>() + "'));"
                     "print(r.device_desc.device_id, r.device_desc.device_os, "
                     "sorted((e.threat_file.object_path.rsplit('/', 1)[1], e.append) for e in r.events))";
    qv::process::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {"-c", py};
    auto run = qv::process::Run(cmd);
    return run.ok() ? run->out : run.error().Text();
  }

  qv::testkit::TempDir dir_{"qv-avrep"};
  qv::mgmtserver::StandIn server_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<event::cfg2::AVCfg> cfg_;
  std::shared_ptr<event::EventParser> parser_;
  qv::Context ctx_ = qv::Context::Background();
};

}  // namespace

TEST_F(AvReporterTest, NothingStoredStillSendsTheDevice) {
  Reporter().Do(ctx_);
  EXPECT_EQ(Decoded(), "dev-1 Mac []\n");
}

// Four events take the four ways through Do: sent, deleted, kept for quarantine and skipped as
// reported.
TEST_F(AvReporterTest, SendsMarksDeletesAndKeeps) {
  auto present = Detect("present");
  auto deleted = Detect("deleted");
  auto quarantined = Detect("quarantined");
  auto reported = Detect("reported");
  // The file of this event stays on disk, so only the mark can keep it out of the request.
  ASSERT_TRUE(parser_->MarkReported(reported).ok());
  std::filesystem::remove(dir_ / "deleted");
  std::filesystem::remove(dir_ / "quarantined");
  remediation::QuarBox box(parser_, {});
  auto rec = box.NewQuarRecord(quarantined);
  // Only the record is stored; no file is moved. That is enough, because the reporter asks the box
  // for a record with this event id.
  ASSERT_TRUE(store_->SetItem(std::string(remediation::kQuarKeyPrefix) + rec.EntryID, remediation::EncodeRecord(rec), 0ns).ok());

  // A failed send marks nothing.
  server_.Reply(kEventPath, {{"status", 500}, {"json", {{"code", 500}}}});
  // This run already deletes the event of the missing file, since that happens before the send
  // fails.
  Reporter().Do(ctx_);
  EXPECT_EQ(Decoded(), "dev-1 Mac [('present', True)]\n");
  EXPECT_EQ(Append(present), true);

  // An empty body is a valid protobuf message with every field at its default, so the client takes
  // this as success.
  server_.Reply(kEventPath, {{"body", ""}, {"content_type", "application/x-protobuf"}});
  Reporter().Do(ctx_);
  EXPECT_EQ(Decoded(), "dev-1 Mac [('present', True)]\n");
  EXPECT_EQ(Append(present), false);
  EXPECT_EQ(Append(deleted), std::nullopt);     // file gone, not quarantined: removed
  EXPECT_EQ(Append(quarantined), true);         // in quarantine: kept for later
  EXPECT_EQ(Append(reported), false);

  // Reported before: skipped, also after the same content is detected again.
  Detect("present");
  // Saving the same detection again must not set the flag back to true, or this request would list
  // the file.
  Reporter().Do(ctx_);
  EXPECT_EQ(Decoded(), "dev-1 Mac []\n");
}

TEST_F(AvReporterTest, ADetectionWhileSendingStaysUnsent) {
  auto ev = Detect("f");
  // Do calls this function in the middle of its run: the request reaches the server first, then
  // the stored event changes, and only after the return does Do try to mark it. The mark must then
  // be withheld, because the stored content is no longer what was sent.
  Reporter([&](const qv::Context& c, const event::ev2::AVEventRequest& req) {
    qv::Error err = bridge::remote::Default()->ReportAVEventsV2(c, req);
    Detect("f", std::string(kEicar) + " changed");  // new content while the report is on its way
    return err;
  }).Do(ctx_);
  // The old event id still finds the event, so the new content replaced the stored one under the
  // same id. The second run sends that content, nothing interferes, and the mark is set.
  EXPECT_EQ(Append(ev), true);
  Reporter().Do(ctx_);
  EXPECT_EQ(Append(ev), false);
}
