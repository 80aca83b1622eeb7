// Pushed installs end to end below the service: the stand-in server serves
// the package, the stand-in installer unpacks it under the system root.
#include "qv/appmng/push_install.h"
#include "qv/appmng/appmng.h"

#include <gtest/gtest.h>

#include <map>

#include "install_fixture.h"
#include "qv/mgmtserver/stand_in.h"
#include "qv/testkit/eventually.h"

namespace qv::appmng {
namespace {

using nlohmann::json;
using testing::Exists;
using testing::Md5Hex;
using testing::ReadAll;

class PushInstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    pkg_ = ReadAll(box_.MakePkg("foo.pkg", "Foo.app", false));
    company_.EnablePublicKey = true;
    company_.PublicKey = key_.Pem();
  }
  PushOptions Options() {
    PushOptions o;
    o.download_dir = box_.Dir("push");
    o.device_id = [] { return std::string("dev-1"); };
    o.company = [this] { return company_; };
    o.report = [this](const InstallationResultData& r) {
      replies_.push_back(r);
      return Error();
    };
    o.check_installed = [this](const std::string& id) {
      return id == "com.present" && Exists(box_.Root() + "/Applications/Foo.app") ? Error() : Error("check install failed");
    };
    o.retries = 1;
    std::string ca = server_.CAText();
    o.server_check = [ca] {
      net::ServerCheck c;
      c.expected_name = "localhost";
      auto pool = std::make_shared<helper::CertPool>();
      pool->AppendCertsFromPEM(ca);
      c.pool = pool;
      return c;
    };
    return o;
  }
  json Message(const std::string& bytes) {
    std::ofstream(box_.Dir("served"), std::ios::binary) << bytes;
    server_.Reply("/files/p", {{"file", box_.Dir("served")}});
    return {{"task_id", 42},        {"did", "dev-1"},
            {"package_url", server_.BaseURL() + "/files/p"},
            {"hash", Md5Hex(bytes)}, {"software_name", "Foo"},
            {"package_key", "key-1"}, {"size", bytes.size()},
            {"signature", key_.Sign(bytes)}};
  }

  testing::Sandbox box_;
  mgmtserver::StandIn server_;
  testing::EcKey key_;
  config::CompanyInfo company_;
  std::string pkg_;
  std::vector<InstallationResultData> replies_;
};

TEST_F(PushInstallTest, SignedPackageIsInstalledFromTheCheckedFileAndRemoved) {
  PushInstaller p(Options());
  json m = Message(pkg_);
  Error e = p.InstallAppSilently(m.dump(), Context::Background(), true);
  ASSERT_TRUE(e.ok()) << e.Text();
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(ToJSON(replies_[0]).dump(), R"({"code":0,"msg":"","package_key":"key-1","task_id":42})");
  EXPECT_TRUE(Exists(box_.Root() + "/Applications/Foo.app/Contents/Info.plist"));
  // The installer ran on the downloaded bytes, and the package is gone.
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(pkg_.data()), pkg_.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
  EXPECT_NE(box_.InstallerLog().find(hex), std::string::npos);
  EXPECT_FALSE(Exists(box_.Dir("push/" + m["hash"].get<std::string>() + ".pkg")));
}

TEST_F(PushInstallTest, OutcomeTable) {
  std::string not_xar = "PK\3\4 a zip, not a flat package";
  struct Case {
    const char* name;
    std::function<void(json&, PushInstallTest&)> change;
    int code;
    bool installs;
  } cases[] = {
      {"upper-case digest still matches", [](json& m, PushInstallTest&) {
         std::string h = m["hash"];
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["hash"] = h;
       }, 0, true},
      {"key switched off ignores a bad signature", [](json& m, PushInstallTest& t) {
         m["signature"] = "zz";
         t.company_.EnablePublicKey = false;
       }, 0, true},
      {"install check finds the bundle", [](json& m, PushInstallTest&) {
         m["enable_install_check"] = true;
         m["bundle_id"] = "com.present";
       }, 0, true},
      {"check with an empty bundle id is skipped", [](json& m, PushInstallTest&) { m["enable_install_check"] = true; }, 0, true},
      {"other device", [](json& m, PushInstallTest&) { m["did"] = "dev-2"; }, 1002, false},
      {"hash naming a path", [](json& m, PushInstallTest&) { m["hash"] = "../../../../etc/passwd0000000000"; }, 1002, false},
      {"wrong digest", [](json& m, PushInstallTest&) { m["hash"] = std::string(32, '0'); }, 1003, false},
      {"not a flat package", [not_xar](json& m, PushInstallTest& t) {
         json other = t.Message(not_xar);
         m = other;
       }, 1004, false},
      {"bad signature", [](json& m, PushInstallTest&) { m["signature"] = "1:2"; }, 1005, false},
      {"signature of other bytes", [](json& m, PushInstallTest& t) { m["signature"] = t.key_.Sign("other"); }, 1005, false},
      {"missing file", [](json&, PushInstallTest& t) { t.server_.Reply("/files/p", {{"status", 404}}); }, 1006, false},
      {"plain http refused", [](json& m, PushInstallTest& t) {
         m["package_url"] = "http://127.0.0.1:" + std::to_string(t.server_.Listen(nullptr)) + "/files/p";
       }, 1006, false},
      {"installer fails", [](json&, PushInstallTest& t) { t.box_.SetInstallerMode("fail"); }, 1007, false},
      {"install check misses the bundle", [](json& m, PushInstallTest&) {
         m["enable_install_check"] = true;
         m["bundle_id"] = "com.absent";
       }, 1007, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(box_.Root() + "/Applications/Foo.app");
    box_.SetInstallerMode("");
    company_.EnablePublicKey = true;
    replies_.clear();
    json m = Message(pkg_);
    c.change(m, *this);
    PushInstaller p(Options());
    Error e = p.InstallAppSilently(m.dump(), Context::Background(), true);
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].code, c.code) << e.Text();
    EXPECT_EQ(replies_[0].msg, PushErrorText(c.code));
    EXPECT_EQ(replies_[0].task_id, 42);
    EXPECT_EQ(replies_[0].package_key, "key-1");
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(Exists(box_.Root() + "/Applications/Foo.app"), c.installs);
    // Nothing downloaded stays behind but a resumable partial file.
    for (auto& f : std::filesystem::directory_iterator(box_.Dir("push")))
      EXPECT_TRUE(f.path().extension() == ".download") << f.path();
  }
}

TEST_F(PushInstallTest, NoReplyForUndecodableDataOrAStoppedService) {
  PushInstaller p(Options());
  EXPECT_FALSE(p.InstallAppSilently("{not json", Context::Background(), true).ok());
  EXPECT_FALSE(p.InstallAppSilently(R"({"task_id":"x"})", Context::Background(), true).ok());
  EXPECT_TRUE(p.InstallAppSilently(Message(pkg_).dump(), Context::Background(), false).Is(ErrNotRunning()));
  EXPECT_TRUE(replies_.empty());
}

TEST_F(PushInstallTest, HangingInstallerEndsWithTheService) {
  box_.SetInstallerMode("hang");
  PushInstaller p(Options());
  Context srv = Context::Background().Child();
  std::thread stopper([&] {
    // Stop the service once the installer has started.
    testkit::Eventually([&] { return box_.InstallerLog().find("\"pkg\"") != std::string::npos; }, std::chrono::seconds(60));
    srv.Cancel();
  });
  Error e = p.InstallAppSilently(Message(pkg_).dump(), srv, true);
  stopper.join();
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].code, 1007) << e.Text();
}

// A push channel that keeps what is registered on it.
class RecordingChannel : public websocket::SocketIF {
 public:
  void Close() override {}
  bool IsConnected() override { return false; }
  void RegisterCallback(const std::string& action, websocket::MsgCallback cb) override { callbacks[action] = cb; }
  Error Send(const websocket::Msg&) override { return Error(); }
  void Start() override {}
  std::map<std::string, websocket::MsgCallback> callbacks;
};

// The holder registers "software_push"; each push goes to the handler set
// at that moment, and without one it is refused.
TEST(SoftwarePushHandler, RegisteredByTheHolderAndLookedUpAtEachPush) {
  AppMng holder;
  RecordingChannel channel;
  holder.RegisterSoftwarePushHandler(channel);
  ASSERT_EQ(channel.callbacks.count("software_push"), 1u);
  EXPECT_EQ(channel.callbacks["software_push"]("{}").Text(), "install app failed: app manager service is nil");
  std::string got;
  holder.SetPushHandler([&got](const std::string& data) {
    got = data;
    return Error("refused by the test");
  });
  EXPECT_EQ(channel.callbacks["software_push"]("{\"task_id\":1}").Text(), "refused by the test");
  EXPECT_EQ(got, "{\"task_id\":1}");
}

}  // namespace
}  // namespace qv::appmng
