// The API calls against the stand-in management server.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qv/config/config.h"
#include "qv/helper/cipher.h"
#include "qv/helper/base.h"
#include "qv/net/api.h"
#include "qv/net/sandbox.h"

namespace qv::net {
namespace {

using nlohmann::json;

Context Bg() { return Context::Background(); }

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = &testing::SharedSandbox();
    ASSERT_TRUE(box_->server->ok());
    box_->Reset();
    ClearCookies();
  }
  void TearDown() override { config::SetDomain(box_->server->BaseURL()); }
  mgmtserver::StandIn& S() { return *box_->server; }
  void Unreachable() { config::SetDomain("https://localhost:1"); }
  testing::Sandbox* box_ = nullptr;
};

std::string Body(const json& rec) { return helper::Base64Decode(rec["body"].get<std::string>()).value_or(""); }

TEST_F(ApiTest, SettingStoresTheVpnDomain) {
  S().Reply("/api/setting", {{"json", {{"code", 0}, {"data", {{"vpn_domain", "vpn.corp.example"}}}}}});
  SettingResult r = GetSetting(Bg());
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(config::Share().VPNDomain, "vpn.corp.example");
  // A data object without the key stores an empty domain; data of the wrong
  // shape leaves the domain alone and still succeeds.
  S().Reply("/api/setting", {{"json", {{"code", 0}, {"data", {{"vpn_domain", 5}}}}}});
  EXPECT_TRUE(GetSetting(Bg()).err.ok());
  EXPECT_EQ(config::Share().VPNDomain, "vpn.corp.example");
  S().Reply("/api/setting", {{"json", {{"code", 0}, {"data", json::object()}}}});
  EXPECT_TRUE(GetSetting(Bg()).err.ok());
  EXPECT_EQ(config::Share().VPNDomain, "");
  S().Reply("/api/setting", {{"json", {{"code", 40001}, {"message", "company disabled"}}}});
  r = GetSetting(Bg());
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->Code, 40001);
  EXPECT_EQ(r.err.Text(), "company disabled");
}

TEST_F(ApiTest, CachedCallsFallBackToTheLastGoodAnswerAcrossARestart) {
  json items = json::array({{{"key", "firewall"}, {"level", 2}, {"enable", true}, {"repairable", true},
                             {"pwd_complexity", {{"special_character_types", {1, 2}}, {"min_length", 8}}}}});
  S().Reply("/api/security/config", {{"json", {{"code", 0}, {"data", items}}}});
  auto good = GetSecurityConfig(Bg());
  ASSERT_TRUE(good.ok()) << good.error().Text();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].Key, "firewall");
  EXPECT_EQ((*good)[0].PWDComplexity->MinLength, 8u);
  Unreachable();
  auto cached = GetSecurityConfig(Bg());
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)[0].Level, 2);
  // The file holds it: a second store over the same files (a restarted
  // service) reads it back.
  config::Store restarted(config::DefaultPaths(), config::LoadKeySettings());
  EXPECT_EQ(restarted.GetCache(kSecurityConfigCache), items);

  box_->Reset();
  S().Reply("/api/v1/dynamic_security/trigger",
            {{"json", {{"code", 0}, {"data", {{"modules", 6}, {"global", {{"timer", {{"interval", 30}, {"working_time_range", {"09:00:00", "18:00:00"}}}}, {"actions", 3}}}}}}}});
  ASSERT_TRUE(GetSecurityTriggerConfig(Bg()).ok());
  S().Reply("/api/v1/dynamic_security/trigger", {{"json", {{"code", 7}, {"message", "later"}}}});
  auto trig = GetSecurityTriggerConfig(Bg());
  ASSERT_TRUE(trig.ok());
  EXPECT_EQ(trig->Modules, 6);
  EXPECT_EQ(trig->Global->Timer->WorkingTimeRange[1], "18:00:00");
  EXPECT_FALSE(trig->Baseline.has_value());
}

TEST_F(ApiTest, UncachedFailureGivesTheTransportText) {
  Unreachable();
  auto r = GetDiagnoseList(Bg());
  EXPECT_EQ(r.error().Text(), NetError(Error("connection refused")).Text());
}

TEST_F(ApiTest, RecordsDecodeStrictly) {
  S().Reply("/api/v1/wifi", {{"json", {{"code", 0}, {"data", {{"Employee_Setting", {{"enable", true}, {"ssid_list", {{{"name", "corp"}, {"type", "peap"}}}}}}, {"extra", 1}}}}}});
  auto wifi = GetWiFiSettings(Bg());
  ASSERT_TRUE(wifi.ok()) << wifi.error().Text();
  EXPECT_TRUE(wifi->Employee.Enable);
  EXPECT_EQ(wifi->Employee.SSIDList.at(0).Type, "peap");
  S().Reply("/api/v1/it/dns/detail", {{"json", {{"code", 0}, {"data", {{"dns", {{{"name", "a"}, {"addr", 53}}}}}}}}});
  EXPECT_FALSE(GetITDNSConfig(Bg()).ok());
  S().Reply("/api/v1/it/net_diagnose/detail", {{"json", {{"code", 0}, {"data", {{"public_network", {{{"name", "w"}, {"url", "https://w"}}}}, {"private_network_enable", true}}}}}});
  auto diag = GetDiagnoseList(Bg());
  ASSERT_TRUE(diag.ok());
  EXPECT_EQ(diag->Public.at(0).URL, "https://w");
  EXPECT_TRUE(diag->PrivateEnable);
}

TEST(ConnectAnswer, DecodesLikeEveryRecordAndRefusesAWrongType) {
  auto good = DecodeConnectAnswer(json::parse(R"({"IP": "10.9.1.2", "ip_mask": "24", "public_key": "pk",
      "preshared_key": null, "extra": 1, "setting": {"VPN_MTU": 1380, "vpn_route_split": ["10.9.1.0/24"],
      "vpn_dynamic_domain_route_split": {"Intra.test": ["10.9.6.1/32", "10.9.6.2/32"]}}})"));
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ(good->ClientIp, "10.9.1.2");
  EXPECT_EQ(good->ClientIpMask, "24");
  EXPECT_EQ(good->PresharedKey, "");
  EXPECT_EQ(good->Setting.MTU, 1380);
  EXPECT_EQ(good->Setting.SplitRoute, (std::vector<std::string>{"10.9.1.0/24"}));
  ASSERT_EQ(good->Setting.SplitDynamicDomain.count("Intra.test"), 1u) << "a domain keeps its own letters";
  EXPECT_EQ(good->Setting.SplitDynamicDomain.at("Intra.test").size(), 2u);
  struct Case {
    const char* name;
    const char* text;
  } bad[] = {
      {"mask as a number", R"({"ip_mask": 24})"},
      {"mtu as text", R"({"setting": {"vpn_mtu": "1380"}})"},
      {"route list of numbers", R"({"setting": {"vpn_route_full": [1]}})"},
      {"domain map of texts", R"({"setting": {"vpn_dynamic_domain_route_split": {"a": "10.0.0.1/32"}}})"},
      {"setting as a list", R"({"setting": []})"},
      {"answer as a list", R"([])"},
  };
  for (const auto& c : bad) EXPECT_FALSE(DecodeConnectAnswer(json::parse(c.text)).ok()) << c.name;
}

TEST_F(ApiTest, ReportsCarryTheirBodies) {
  S().Reply("/api/security/report", {{"json", {{"code", 0}}}});
  auto pass = SendSecurityList(Bg(), json::array({{{"key", "firewall"}}}));
  ASSERT_TRUE(pass.ok());
  EXPECT_TRUE(pass->Pass);
  S().Reply("/api/security/report", {{"json", {{"code", 0}, {"data", {{"pass", false}}}}}});
  EXPECT_FALSE(SendSecurityList(Bg(), json::array())->Pass);
  EXPECT_EQ(Body(S().Records("/api/security/report").at(0)), "{\"items\":[{\"key\":\"firewall\"}]}");

  EXPECT_TRUE(SendDeviceInfo(Bg(), {{"model", "M"}, {"cpu", 8}}, true).ok());
  json report = json::parse(Body(S().Records("/api/device/report").at(0)));
  EXPECT_EQ(report["new_login"], true);
  EXPECT_EQ(report["items"], json::parse(R"([{"key":"cpu","value":8},{"key":"model","value":"M"}])"));
  EXPECT_TRUE(ReportWiFiIP(Bg(), {"10.0.0.2"}).ok());
  EXPECT_EQ(Body(S().Records("/api/v1/wifi/report").at(0)), "{\"internal_ip\":[\"10.0.0.2\"]}");
  EXPECT_TRUE(SendDeviceRuntime(Bg(), json::array({1})).ok());
  EXPECT_EQ(Body(S().Records("/api/v1/device/runtime/report").at(0)), "{\"items\":[1]}");
}

TEST_F(ApiTest, LogoutSendsCodeOnlyWhenGiven) {
  EXPECT_TRUE(Logout(Bg(), "").ok());
  EXPECT_TRUE(Logout(Bg(), "abc").ok());
  auto recs = S().Records("/api/logout");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["query"].get<std::string>().find("code="), std::string::npos);
  EXPECT_EQ(recs[1]["query"].get<std::string>().rfind("app_version=", 0), 0u);
  EXPECT_NE(recs[1]["query"].get<std::string>().find("&code=abc&"), std::string::npos);
}

TEST_F(ApiTest, FeedbackZipsOnlyWhatTheCallerMayReadAndNeverSharesAnArchive) {
  std::string logs = helper::GetCurrentPath() + "/logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs + "/quorvane.log") << "log line\n";
  ASSERT_EQ(::chmod(box_->root.c_str(), 0711), 0);  // the caller's account passes through to its own files
  std::string secret = box_->root + "/root-only.txt";
  std::ofstream(secret) << "secret\n";
  ::chmod(secret.c_str(), 0600);
  std::string open = box_->root + "/open.txt";
  std::ofstream(open) << "open\n";
  ::chmod(open.c_str(), 0644);
  // The caller's own folder, with links to root's file and folders, a FIFO
  // and an endless device: none of them is read, none blocks.
  std::string mine = box_->root + "/mine";
  std::filesystem::remove_all(mine);  // the sandbox outlives a repeat
  std::filesystem::create_directories(mine);
  std::ofstream(mine + "/client.log") << "client\n";
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((mine + "/client.log").c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(secret, mine + "/root-only-link.txt");
  std::filesystem::create_symlink(box_->root, mine + "/root-folder");
  std::filesystem::create_symlink("/dev/zero", mine + "/zero");
  ASSERT_EQ(::mkfifo((mine + "/fifo").c_str(), 0666), 0);
  Feedback f;
  f.type = 2;
  f.success = true;
  f.user_text = "it broke";
  f.paths = {logs, secret, open, mine, box_->root + "/missing", ""};
  f.caller = 65534;
  std::thread other([&] { EXPECT_TRUE(SendFeedback(Bg(), f).ok()); });
  EXPECT_TRUE(SendFeedback(Bg(), f).ok());
  other.join();
  auto recs = S().Records("/api/feedback");
  ASSERT_EQ(recs.size(), 2u);
  std::string body = Body(recs[0]);
  EXPECT_NE(body.find("filename=\"quorvane-log.zip\""), std::string::npos);
  EXPECT_NE(body.find("logs/quorvane.log"), std::string::npos);
  EXPECT_NE(body.find("open.txt"), std::string::npos);
  EXPECT_NE(body.find("mine/client.log"), std::string::npos);
  EXPECT_EQ(body.find("root-only"), std::string::npos);
  EXPECT_EQ(body.find("root-folder"), std::string::npos);
  EXPECT_EQ(body.find("zero"), std::string::npos);
  EXPECT_NE(body.find("name=\"user_feedback_content\"\r\n\r\nit broke"), std::string::npos);
  EXPECT_EQ(body.find("name=\"info\""), std::string::npos);
  // No archive is left behind.
  for (const auto& e : std::filesystem::directory_iterator(helper::GetCurrentPath()))
    EXPECT_EQ(e.path().filename().string().rfind("feedback-", 0), std::string::npos);
}

// The user's text arrives whatever becomes of the logs: an empty archive
// when nothing is readable, the reason when no archive can be written.
TEST_F(ApiTest, FeedbackArrivesWithoutLogs) {
  Feedback f;
  f.user_text = "no logs";
  f.paths = {box_->root + "/missing"};
  f.caller = 65534;
  ASSERT_EQ(::chmod(box_->root.c_str(), 0711), 0);
  ASSERT_TRUE(SendFeedback(Bg(), f).ok());
  std::string big = box_->root + "/big.log";
  {
    std::ofstream out(big);
    for (uint32_t i = 0, x = 1; i < 200000; ++i, x = x * 1103515245 + 12345) out.put(static_cast<char>(x >> 24));
  }
  ::chmod(big.c_str(), 0644);
  f.paths = {big};
  // No file of this process may grow past 64 KiB for the call: the archive
  // cannot be written, the short text still can.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = saved;
  low.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  Reply r = SendFeedback(Bg(), f);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  auto recs = S().Records("/api/feedback");
  ASSERT_EQ(recs.size(), 2u);
  std::string empty = Body(recs[0]);
  EXPECT_NE(empty.find(std::string("\r\n\r\nPK\x05\x06", 8) + std::string(18, '\0')), std::string::npos);
  std::string failed = Body(recs[1]);
  EXPECT_NE(failed.find("\r\n\r\ncompress log error: write "), std::string::npos) << failed.substr(0, 2000);
  EXPECT_NE(failed.find("name=\"user_feedback_content\"\r\n\r\nno logs"), std::string::npos);
}

TEST_F(ApiTest, RelayKeepsTheManagementLoginOnTheManagementHost) {
  SetCookies({JarCookie{"session", "mgmt-login", "", "", {}, 0, false, false}});
  int plain = S().Listen(nullptr);
  std::string upper = "https://LOCALHOST:" + std::to_string(S().port()) + "/api/x?own=1";
  S().Reply("/api/x", {{"status", 200}, {"body", "hello"}});
  RelayResult r = Http(Bg(), "post", upper, "{\"a\":1}");
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.resp->status, 200);
  EXPECT_EQ(r.resp->body, "hello");
  json rec = S().Records("/api/x").at(0);
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["query"].get<std::string>().rfind("own=1&app_version=2.0.10&", 0), 0u);
  std::string headers = rec["headers"].dump();
  EXPECT_NE(headers.find("session=mgmt-login"), std::string::npos);
  EXPECT_NE(headers.find("csrf-token"), std::string::npos);
  EXPECT_NE(headers.find("application/json"), std::string::npos);

  S().Reply("/other", {{"status", 404}, {"body", "nope"}});
  // Another host: none of the management login; the same host on another
  // port: the plain client without the common parameters.
  r = Http(Bg(), "GET", "http://127.0.0.1:" + std::to_string(plain) + "/other", "a=1&b=2");
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.resp->status, 404);
  EXPECT_EQ(r.resp->status_text, "404 Not Found");
  json other = S().Records("/other").at(0);
  EXPECT_EQ(other["query"], "");
  EXPECT_EQ(other["headers"].dump().find("mgmt-login"), std::string::npos);
  EXPECT_EQ(other["headers"].dump().find("device_id"), std::string::npos);
  EXPECT_NE(other["headers"].dump().find("application/x-www-form-urlencoded"), std::string::npos);

  ASSERT_TRUE(Http(Bg(), "GET", "http://localhost:" + std::to_string(plain) + "/other", "").err.ok());
  EXPECT_EQ(S().Records("/other").at(1)["query"], "");

  EXPECT_FALSE(Http(Bg(), "GET", "file:///etc/passwd", "").err.ok());
  EXPECT_FALSE(Http(Bg(), "GET", "ftp://localhost/x", "").err.ok());
  EXPECT_EQ(Http(Bg(), "GET", "https://localhost:1/x", "").err.Text(), NetError(Error("refused")).Text());
}

// What the scheduler cannot act on is refused with a text that names the
// module and the fault; what it can is taken whole.
TEST(TriggerConfigDecode, RefusesWhatTheSchedulerCannotActOn) {
  auto timer = [](json interval, json range) {
    json t = {{"interval", interval}};
    if (!range.is_null()) t["working_time_range"] = range;
    return json{{"modules", 14}, {"baseline", {{"timer", t}, {"actions", 2}}}};
  };
  struct Case {
    const char* name;
    json data;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {"all day", timer(30, {"", ""}), ""},
      {"no window member", timer(30, nullptr), ""},
      {"window", timer(30, {"9:00:00", "18:30:00"}), ""},
      {"interval 0 is left to the refresh", timer(0, nullptr), ""},
      {"a year", timer(366 * 24 * 60, nullptr), ""},
      {"unknown keys are ignored", {{"modules", 2}, {"antivirus", {{"actions", 2}}}}, ""},
      {"negative interval", timer(-5, nullptr), "security trigger baseline: negative interval -5"},
      {"over a year", timer(366 * 24 * 60 + 1, nullptr),
       "security trigger baseline: interval 527041 minutes is over the limit of 527040"},
      {"beyond int", timer(int64_t{1} << 40, nullptr),
       "security trigger: json: cannot unmarshal number 1099511627776 into field interval"},
      {"start only", timer(30, {"09:00:00", ""}),
       "security trigger baseline: working time range [\"09:00:00\", \"\"] needs both start and end"},
      {"hour 24", timer(30, {"09:00:00", "24:00:00"}),
       "security trigger baseline: working time range end: parsing time \"24:00:00\": hour out of range"},
      {"not a time", timer(30, {"nine", "18:00:00"}),
       "security trigger baseline: working time range start: parsing time \"nine\" as \"15:04:05\": cannot parse "
       "\"nine\" as \"15\""},
      {"ends before it starts", timer(30, {"18:00:00", "09:00:00"}),
       "security trigger baseline: working time range 18:00:00-09:00:00 ends before it starts"},
      {"three texts", timer(30, {"09:00:00", "10:00:00", "11:00:00"}),
       "security trigger: json: cannot unmarshal array into field working_time_range"},
      {"unknown module bit", {{"modules", 16 | 2}},
       "security trigger: unknown module bits in modules 18 (known: 2 baseline, 4 software, 8 process)"},
      {"negative modules", {{"modules", -2}},
       "security trigger: unknown module bits in modules -2 (known: 2 baseline, 4 software, 8 process)"},
      {"global checked too", {{"global", {{"timer", {{"interval", -1}}}}}},
       "security trigger global: negative interval -1"},
      {"not an object", json::array(), "security trigger: json: cannot unmarshal array into field data"},
  };
  for (const auto& c : cases) {
    auto got = DecodeSecurityTriggerConfig(c.data);
    if (*c.error == '\0') {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
  auto absent = DecodeSecurityTriggerConfig(std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->Modules, 0);
}

}  // namespace
}  // namespace qv::net
