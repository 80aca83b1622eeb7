// The management-server client against the stand-in server (tools/mgmtserver)
// with its private CA made at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/g/context.h"
#include "qv/mgmtserver/stand_in.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace r = qv::agent::bridge::remote;
namespace g = qv::agent::g;
using nlohmann::json;

namespace {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::string Header(const json& rec, const std::string& name) {
  for (const auto& kv : rec["headers"]) {
    std::string k = kv[0];
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    if (k == name) return kv[1];
  }
  return "<none>";
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    bridge_ = r::NewRemoteAPIBridge({server_.CAText()}, Options());
    Login(true, {{"sid", "1"}, {"lang", "en"}, {"sid", "2"}});
    g::SetDeviceToken("");
  }

  static r::Options Options() {
    r::Options o;
    o.io_timeout = std::chrono::milliseconds(1500);
    return o;
  }

  void Login(bool in, std::vector<std::pair<std::string, std::string>> cookies) {
    g::ParentProcCtx pc;
    pc.Domain = server_.BaseURL();
    pc.QuorVaneVersion = "2.0.10";
    pc.QuorVaneBuild = 77;
    pc.IsLogin = in;
    for (auto& [k, v] : cookies) pc.Cookies.push_back(g::Cookie{k, v, "/", "", {}, 0, false, false, 0});
    (void)g::SwapParentProcCtx(pc);
  }

  void ReplyProto(const std::string& path, const google::protobuf::Message& m, int status = 200) {
    server_.ReplyBytes(path, m.SerializeAsString(), {{"status", status}, {"content_type", "application/x-protobuf"}});
  }

  json LastRecord(const std::string& path) {
    auto recs = server_.Records(path);
    return recs.empty() ? json() : recs.back();
  }

  qv::mgmtserver::StandIn server_;
  std::shared_ptr<const r::RemoteAPIBridge> bridge_;
  qv::Context ctx_ = qv::Context::Background();
};

}  // namespace

TEST(RemoteQuery, SixParametersAndOnlyTheModelEscaped) {
  EXPECT_EQ(r::CommonQuery("2.0.10", 77, "13.4.1", "Alice's Mac mini"),
            "app_version=2.0.10&build_number=77&os=Mac&os_version=13.4.1&brand=Apple&model=Alice%27s+Mac+mini");
  EXPECT_EQ(r::QueryEscape("a-b_c.d~e f/\xc3\xa9"), "a-b_c.d~e+f%2F%C3%A9");
}

TEST_F(RemoteTest, RequestCarriesTheCommonPartsAndTheSession) {
  quorvane::ostralune::cfg::v2::AVCfg cfg;
  cfg.set_cfg_version("v7");
  ReplyProto("/api/esec/config/av", cfg);
  auto got = bridge_->FetchAVCfgV2(ctx_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->cfg_version(), "v7");

  json rec = LastRecord("/api/esec/config/av");
  EXPECT_EQ(rec["method"], "GET");
  std::vector<std::string> keys;
  std::string q = rec["query"];
  for (size_t at = 0; at < q.size();) {
    size_t amp = q.find('&', at);
    std::string kv = q.substr(at, amp - at);
    keys.push_back(kv.substr(0, kv.find('=')));
    at = amp == std::string::npos ? q.size() : amp + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "build_number", "os", "os_version", "brand", "model"}));
  EXPECT_EQ(q.rfind("app_version=2.0.10&build_number=77&os=Mac&os_version=", 0), 0u) << q;
  EXPECT_NE(q.find("&brand=Apple&model="), std::string::npos) << q;
  EXPECT_EQ(Header(rec, "content-type"), "application/x-protobuf");
  // A later cookie of the same name replaces the earlier value in place.
  EXPECT_EQ(Header(rec, "cookie"), "sid=2; lang=en");
  EXPECT_EQ(Header(rec, "device-token"), "<none>");
  EXPECT_EQ(Header(rec, "user-agent"), "<none>");

  // Logged in without cookies, and logged out: the device token alone.
  g::SetDeviceToken("tok-1");
  Login(true, {});
  (void)bridge_->FetchAVCfgV2(ctx_);
  EXPECT_EQ(Header(LastRecord("/api/esec/config/av"), "device-token"), "tok-1");
  EXPECT_EQ(Header(LastRecord("/api/esec/config/av"), "cookie"), "<none>");
  g::SetDeviceToken("");
  Login(false, {{"sid", "1"}});
  (void)bridge_->FetchAVCfgV2(ctx_);
  EXPECT_EQ(Header(LastRecord("/api/esec/config/av"), "device-token"), "");
  EXPECT_EQ(Header(LastRecord("/api/esec/config/av"), "cookie"), "<none>");
}

TEST_F(RemoteTest, ReplyTests) {
  quorvane::ostralune::cfg::v2::AVCfg cfg;
  cfg.set_cfg_version("v1");
  const std::string pb = cfg.SerializeAsString();
  enum Want { kPolicy, kBareError, kWrappedError };
  struct Case {
    const char* what;
    json reply;
    Want want;
    std::optional<std::string> body = {};  // the body's bytes, when given apart from `reply`
  };
  const std::vector<Case> cases = {
      {"protobuf 200", {{"status", 200}, {"content_type", "application/x-protobuf"}}, kPolicy, pb},
      {"protobuf 500", {{"status", 500}, {"content_type", "application/x-protobuf"}}, kBareError, pb},
      {"protobuf without content type", {{"content_type", nullptr}}, kBareError, pb},
      {"text/plain 200", {{"body", "oops"}}, kBareError},
      {"json code 0 status 200 goes to the decoder", {{"json", {{"code", 0}}}}, kWrappedError},
      {"json code 1", {{"json", {{"code", 1}, {"message", "no"}}}}, kBareError},
      {"json code 0 status 500", {{"status", 500}, {"json", {{"code", 0}}}}, kBareError},
      {"json code not a number", {{"status", 403}, {"json", {{"code", "x"}}}}, kBareError},
      {"301 not followed",
       {{"status", 301}, {"headers", json::array({json::array({"Location", "/elsewhere"})})}, {"content_type", "text/html"}},
       kBareError},
      {"invalid protobuf", {{"content_type", "application/x-protobuf"}}, kWrappedError, "\xff\xff\xff"},
  };
  for (const auto& c : cases) {
    server_.Command({{"op", "clear"}});
    if (c.body) {
      server_.ReplyBytes("/api/esec/config/av", *c.body, c.reply);
    } else {
      server_.Reply("/api/esec/config/av", c.reply);
    }
    auto got = bridge_->FetchAVCfgV2(ctx_);
    switch (c.want) {
      case kPolicy:
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
        EXPECT_EQ(got->cfg_version(), "v1");
        break;
      case kBareError:
        ASSERT_FALSE(got.ok()) << c.what;
        EXPECT_EQ(got.error().Text(), r::ErrFetchACCfg().Text()) << c.what;
        EXPECT_TRUE(got.error().Is(r::ErrFetchACCfg())) << c.what;
        break;
      case kWrappedError:
        ASSERT_FALSE(got.ok()) << c.what;
        EXPECT_TRUE(got.error().Root().Is(r::ErrFetchACCfg())) << c.what;
        EXPECT_NE(got.error().Text(), r::ErrFetchACCfg().Text()) << c.what;
        break;
    }
    EXPECT_EQ(server_.Records().size(), 1u) << c.what;  // nothing followed, nothing retried
  }

  // The watermark fetch judges error replies too: a JSON error body is never a policy.
  server_.Reply("/api/security/edlp/watermark/conf", {{"status", 500}, {"json", {{"code", 500}}}});
  auto wm = bridge_->FetchScreenWatermarkCfg(ctx_);
  ASSERT_FALSE(wm.ok());
  EXPECT_EQ(wm.error().Text(), r::ErrFetchScreenWatermarkCfg().Text());
}

TEST_F(RemoteTest, LogoutReplyEndsTheSessionButKeepsTheCookies) {
  server_.Reply("/api/esec/config/edlp", {{"json", {{"code", 0}, {"action", "logout"}}}});
  auto got = bridge_->FetchDLPCfgV2(ctx_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "user has logout");
  EXPECT_TRUE(got.error().Is(r::ErrUserLogout()));
  auto pc = g::LoadParentProcCtx();
  EXPECT_FALSE(pc->IsLogin);
  EXPECT_EQ(pc->Cookies.size(), 3u);

  // The device-token fetch has no logout test: its reply is read for "data".
  Login(true, {{"sid", "1"}});
  server_.Reply("/api/esec/authn/device_token", {{"json", {{"code", 0}, {"action", "logout"}, {"data", "dt-9"}}}});
  auto token = bridge_->FetchDeviceToken(ctx_);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "dt-9");
  EXPECT_TRUE(g::LoadParentProcCtx()->IsLogin);
  server_.Reply("/api/esec/authn/device_token", {{"json", {{"code", 0}, {"data", 5}}}});
  token = bridge_->FetchDeviceToken(ctx_);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Root().Is(r::ErrFetchDeviceToken()));
}

TEST_F(RemoteTest, EventReportsAndTheirReplies) {
  quorvane::ostralune::event::v2::AVEventRequest av;
  av.add_events()->set_event_id("e1");
  quorvane::ostralune::event::v2::DlpEventRequest dlp;
  dlp.add_events()->set_event_id("d1");
  quorvane::ostralune::event::v2::EventResponse empty_ok;  // code 0, no data
  ReplyProto("/api/esec/event/edlp", empty_ok);
  ReplyProto("/api/esec/event/av", empty_ok);
  auto d = bridge_->ReportDLPEventsV2(ctx_, dlp);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "failed to convert response data to DlpEventResp_SuccessResult: failed to report dlp events");
  EXPECT_TRUE(bridge_->ReportAVEventsV2(ctx_, av).ok());

  quorvane::ostralune::event::v2::EventResponse with_data;
  (*with_data.mutable_success_result()->mutable_forensics_file_upload_uri())["d1"] = "https://store/put/d1";
  ReplyProto("/api/esec/event/edlp", with_data);
  d = bridge_->ReportDLPEventsV2(ctx_, dlp);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->forensics_file_upload_uri().at("d1"), "https://store/put/d1");

  quorvane::ostralune::event::v2::EventResponse refused;
  refused.set_code(quorvane::ostralune::event::v2::Failed);
  refused.set_message("quota");
  ReplyProto("/api/esec/event/av", refused);
  auto err = bridge_->ReportAVEventsV2(ctx_, av);
  EXPECT_EQ(err.Text(), "quota: failed to report av events");

  // What the client posts decodes with an independent decoder (python3-protobuf).
  json rec = LastRecord("/api/esec/event/av");
  std::string py = "import base64,sys; sys.path.insert(0, '" QV_AGENT_PROTO_PY "');"
                   "from event.v2 import av_event_pb2 as m; r = m.AVEventRequest();"
                   "r.ParseFromString(base64.b64decode('" + rec["body"].get<std::string>() + "'));"
                   "print(r.events[0].event_id)";
  qv::process::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-c", py};
  auto run = qv::process::Run(cmd);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->out, "e1\n");
}

TEST_F(RemoteTest, ConnectionsAreReusedAndTrustFollowsTheCompanyCAs) {
  server_.Reply("/api/esec/authn/device_token", {{"json", {{"code", 0}, {"data", "t"}}}});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bridge_->FetchDeviceToken(ctx_).ok());
  std::set<int> conns;
  for (const auto& rec : server_.Records("/api/esec/authn/device_token")) conns.insert(rec["conn"].get<int>());
  EXPECT_EQ(conns.size(), 1u);

  // The system's roots alone do not know the stand-in's private CA.
  auto system_only = r::NewRemoteAPIBridge({}, Options());
  auto refused = system_only->FetchDeviceToken(ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Root().Is(r::ErrFetchDeviceToken()));
  // A certificate for another name is refused even with the CA.
  int wrong = server_.Listen("wrong");
  g::ParentProcCtx pc = *g::LoadParentProcCtx();
  pc.Domain = "https://localhost:" + std::to_string(wrong);
  (void)g::SwapParentProcCtx(pc);
  EXPECT_FALSE(bridge_->FetchDeviceToken(ctx_).ok());
  // Plain http is refused unless a setting allows it.
  int plain = server_.Listen(nullptr);
  pc.Domain = "http://127.0.0.1:" + std::to_string(plain);
  (void)g::SwapParentProcCtx(pc);
  auto clear = bridge_->FetchDeviceToken(ctx_);
  ASSERT_FALSE(clear.ok());
  EXPECT_NE(clear.error().Text().find("not https"), std::string::npos);
  auto opts = Options();
  opts.allow_plain_http = true;
  EXPECT_TRUE(r::NewRemoteAPIBridge({}, opts)->FetchDeviceToken(ctx_).ok());

  // SetTrustedCA swaps the default bridge whole and keeps its options.
  r::SetDefault(r::NewRemoteAPIBridge({}, Options()));
  pc.Domain = server_.BaseURL();
  (void)g::SwapParentProcCtx(pc);
  EXPECT_FALSE(r::Default()->FetchDeviceToken(ctx_).ok());
  r::SetTrustedCA({server_.CAText()});
  EXPECT_TRUE(r::Default()->FetchDeviceToken(ctx_).ok());
  EXPECT_EQ(r::Default()->options().io_timeout, Options().io_timeout);
  r::SetTrustedCA({});
  EXPECT_FALSE(r::Default()->FetchDeviceToken(ctx_).ok());
}

TEST_F(RemoteTest, StalledHugeAndCancelledRepliesFail) {
  // A reply that never starts, and a body that drips slower than a byte a second.
  server_.Reply("/api/esec/config/av", {{"content_type", "application/x-protobuf"}, {"delay", 30}});
  auto silent = bridge_->FetchAVCfgV2(ctx_);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().Root().Is(r::ErrFetchACCfg()));
  server_.Reply("/api/esec/config/av", {{"content_type", "application/x-protobuf"}, {"size", 64}, {"drip", 3}});
  auto stalled = bridge_->FetchAVCfgV2(ctx_);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().Root().Is(r::ErrFetchACCfg()));

  auto small = Options();
  small.max_reply_bytes = 1 << 20;
  server_.Reply("/api/esec/config/av", {{"content_type", "application/x-protobuf"}, {"size", 2 << 20}});
  auto huge = r::NewRemoteAPIBridge({server_.CAText()}, small)->FetchAVCfgV2(ctx_);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Text().find("larger than"), std::string::npos) << huge.error().Text();

  // A server that accepts and never speaks: cancelling the context ends the request.
  int hang = server_.Listen("mgmt", true);
  g::ParentProcCtx pc = *g::LoadParentProcCtx();
  pc.Domain = "https://localhost:" + std::to_string(hang);
  (void)g::SwapParentProcCtx(pc);
  auto patient = Options();
  patient.io_timeout = std::chrono::minutes(10);
  auto slow = r::NewRemoteAPIBridge({server_.CAText()}, patient);
  qv::Context ctx = qv::Context::Background().Child();
  std::thread cancel([&] {
    (void)qv::mgmtserver::StandIn::WaitFor([&] { return false; }, std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto cancelled = slow->FetchAVCfgV2(ctx);
  cancel.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().Text().find("request cancelled"), std::string::npos) << cancelled.error().Text();
}

TEST_F(RemoteTest, UploadStreamsARegularFileAndJudgesTheStatus) {
  std::string dir = qv::testkit::TempTemplate("qv-remote");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = std::string(dir) + "/evidence.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1 << 16; ++i) out << "0123456789abcdef";  // 1 MiB
  }
  const std::string url = server_.BaseURL() + "/put/evidence?sig=abc";
  EXPECT_TRUE(bridge_->UploadLocalFileToS3(ctx_, url, file, "application/octet-stream", {{"x-amz-meta-a", "1"}}).ok());
  json rec = LastRecord("/put/evidence");
  EXPECT_EQ(rec["method"], "PUT");
  EXPECT_EQ(rec["query"], "sig=abc");  // the address exactly as given
  EXPECT_EQ(Header(rec, "content-length"), std::to_string(1 << 20));
  EXPECT_EQ(Header(rec, "x-amz-meta-a"), "1");
  EXPECT_EQ(Header(rec, "cookie"), "<none>");
  EXPECT_EQ(Header(rec, "device-token"), "<none>");

  server_.Reply("/put/evidence", {{"status", 403}, {"body", "denied"}});
  auto denied = bridge_->UploadLocalFileToS3(ctx_, url, file, "application/octet-stream", {});
  EXPECT_EQ(denied.Text(), "status 403: failed to upload local file to remote storage service");

  const std::string link = std::string(dir) + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Bad {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string url;
  };
  for (const auto& b : std::vector<Bad>{{link, {}, url},
                                        {dir, {}, url},
                                        {std::string(dir) + "/missing", {}, url},
                                        {file, {{"x-a", "1\r\nx-b: 2"}}, url},
                                        {file, {{"x\na", "1"}}, url},
                                        {file, {}, "http://127.0.0.1:1/put"}}) {
    auto err = bridge_->UploadLocalFileToS3(ctx_, b.url, b.path, "application/octet-stream", b.headers);
    ASSERT_FALSE(err.ok()) << b.path;
    EXPECT_TRUE(err.Root().Is(r::ErrUploadLocalFileToS3())) << err.Text();
  }
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

TEST_F(RemoteTest, GiantUploadStreamsAtModestMemory) {
  std::string dir = qv::testkit::TempTemplate("qv-remote");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = std::string(dir) + "/giant.bin";
  {
    std::ofstream out(file);
  }
  ASSERT_EQ(truncate(file.c_str(), 1l << 30), 0);  // 1 GiB of zeros, sparse
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const long before = StatusKiB("VmRSS");
  auto err = bridge_->UploadLocalFileToS3(ctx_, server_.BaseURL() + "/sink/giant", file, "application/zip", {});
  ASSERT_TRUE(err.ok()) << err.Text();
  const long peak = StatusKiB("VmHWM");
  json rec = LastRecord("/sink/giant");
  EXPECT_EQ(Header(rec, "content-length"), std::to_string(1l << 30));
  EXPECT_EQ(rec["sink_length"], 1l << 30);
  EXPECT_EQ(rec["sink_sha256"], "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");
  EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";
  unlink(file.c_str());
  rmdir(dir.c_str());
}
