#include "qv/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "qv/helper/base.h"
#include "qv/helper/cipher.h"
#include "qv/helper/exec.h"
#include "qv/helper/file.h"
#include "qv/testkit/temp_dir.h"
#include "qv/paths.h"
#include "qv/service/logger.h"
#include "qv/xid/xid.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    base_ = dir_ + "/app";
    fs::create_directories(base_);
    paths_ = {base_, dir_ + "/usr/local/etc/quorvane/udid"};
  }
  void TearDown() override {
    SetToolRoot("");
    SetSystemRoot("");
    logger::UseStandardError();  // a test that made the file log leaves none behind
  }

  std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(paths_, DefaultKeySettings()); }

  // The JSON text as an outside program deciphers it.
  std::string Decipher() {
    KeySettings k = DefaultKeySettings();
    auto r = helper::ExecShell(std::string("/usr/bin/python3 ") + QV_DECIPHER_PY + " " + helper::ShellQuote(base_) +
                               " " + helper::ShellQuote(k.device_key_file_key) + " " + helper::ShellQuote(k.salt));
    EXPECT_TRUE(r.ok()) << r.error.Text();
    return r.output;
  }
  static std::string Read(const std::string& p) { return helper::ReadFile(p).value_or("<missing>"); }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  std::vector<std::string> Aside(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(name).parent_path()))
      if (e.path().filename().string().starts_with(fs::path(name).filename().string() + ".unreadable-"))
        out.push_back(e.path().string());
    return out;
  }
  std::string ConfigPath() const { return base_ + "/.config.json"; }

  testkit::TempDir tmp_{"qv-config"};
  std::string dir_ = tmp_.path(), base_;
  Paths paths_;
};

std::string ThisMachineId() { return xid::New().String(); }

TEST_F(ConfigTest, FirstRunKeepsUdidOfThisMachineAndWritesFiles) {
  std::string id = ThisMachineId();
  fs::create_directories(fs::path(paths_.udid).parent_path());
  std::ofstream(paths_.udid) << id;
  auto store = NewStore();
  Config c = store->Share();
  EXPECT_EQ(c.DeviceId, id);
  EXPECT_TRUE(std::regex_match(c.RPCKey, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(c.RPCKey, id);
  EXPECT_EQ(c.UserConfig.Lang, "en");
  EXPECT_EQ(Read(paths_.udid), id);
  for (const auto& f : {ConfigPath(), base_ + "/device.conf", paths_.udid}) EXPECT_EQ(Mode(f), 0600u) << f;
  EXPECT_EQ(Mode(fs::path(paths_.udid).parent_path()), 0755u);

  // The first-run file, read by an independent program.
  EXPECT_EQ(Decipher(), R"({"domain":"","company":{"code":"","name":"","enable_self_signed":false,)"
                        R"("self_signed_cert":"","enable_public_key":false,"public_key":""},"device_id":")" +
                            id + R"(","rpc_key":")" + c.RPCKey +
                            R"(","user_config":{"Name":"","Cookies":null,"Lang":"en"},"vpn_domain":"","cache":null})");
  std::string key = Read(base_ + "/device.conf");
  auto dk = helper::Decrypt(DefaultKeySettings().device_key_file_key, key);
  ASSERT_TRUE(dk.ok());
  EXPECT_TRUE(std::regex_match(*dk, std::regex("[0-9a-f]{64}")));
}

TEST_F(ConfigTest, ForeignOrBogusUdidIsReplaced) {
  auto other = xid::FromString("3b9aca00ffffffff0123456789abcdef");
  ASSERT_TRUE(other.ok());
  ASSERT_NE(other->Machine(), xid::MachineID());
  for (std::string content : {other->String(), std::string("not an id")}) {
    fs::remove_all(dir_ + "/usr");
    fs::remove(ConfigPath());
    fs::create_directories(fs::path(paths_.udid).parent_path());
    std::ofstream(paths_.udid) << content;
    auto store = NewStore();
    std::string id = store->Share().DeviceId;
    EXPECT_NE(id, content);
    EXPECT_EQ(xid::FromString(id)->Machine(), xid::MachineID());
    EXPECT_EQ(Read(paths_.udid), id);
  }
}

TEST_F(ConfigTest, SettersPersistInGoJsonForm) {
  {
    auto store = NewStore();
    store->SetDomain("https://mgmt.example.com//");
    store->SetVPNDomain("vpn.example.com");
    store->SetUsername("alice");
    store->SetLanguage("zh_CN");
    Cookie k;
    k.Name = "sid";
    k.Value = "a<b>&c";
    k.HttpOnly = true;
    k.MaxAge = 3600;
    store->SetCookies(CookieList{k});
    store->AddCache("software.policy", nlohmann::json{{"z", 1}, {"a", {1, 2}}});
    store->AddCache("wired.enable", true);
    EXPECT_EQ(store->Share().BaseURL(), "https://mgmt.example.com/");
  }
  auto store = NewStore();  // a restart reads it all back
  Config c = store->Share();
  EXPECT_EQ(c.Domain, "https://mgmt.example.com//");
  EXPECT_EQ(c.UserConfig.Name, "alice");
  ASSERT_TRUE(c.UserConfig.Cookies);
  EXPECT_EQ(c.UserConfig.Cookies->at(0).Value, "a<b>&c");
  EXPECT_EQ(store->GetCache("wired.enable"), nlohmann::json(true));
  EXPECT_FALSE(store->GetCache("absent"));

  std::string json = Decipher();
  EXPECT_NE(json.find(R"("user_config":{"Name":"alice","Cookies":[{"Name":"sid","Value":"a\u003cb\u003e\u0026c",)"
                      R"("Path":"","Domain":"","Expires":"0001-01-01T00:00:00Z","RawExpires":"","MaxAge":3600,)"
                      R"("Secure":false,"HttpOnly":true,"SameSite":0,"Raw":"","Unparsed":null}],"Lang":"zh_CN"},)"
                      R"("vpn_domain":"vpn.example.com","cache":{"software.policy":{"a":[1,2],"z":1},"wired.enable":true}})"),
            std::string::npos)
      << json;

  store->SetCookies(std::nullopt);
  EXPECT_NE(Decipher().find(R"("Cookies":null)"), std::string::npos);
  store->SetCookies(CookieList{});
  EXPECT_NE(Decipher().find(R"("Cookies":[])"), std::string::npos);
}

TEST_F(ConfigTest, DecodeFollowsGoRules) {
  Config c;
  EXPECT_TRUE(DecodeJSON(R"({"DOMAIN":"x","domain":"y","unknown":[1],"user_config":{"name":"bob","Lang":null}})", c)
                  .ok());
  EXPECT_EQ(c.Domain, "y");
  EXPECT_EQ(c.UserConfig.Name, "bob");
  Config d;
  EXPECT_FALSE(DecodeJSON(R"({"domain":5})", d).ok());
  EXPECT_FALSE(DecodeJSON(R"({"user_config":{"Cookies":{}}})", d).ok());
  EXPECT_FALSE(DecodeJSON("{", d).ok());
  EXPECT_FALSE(DecodeJSON("[]", d).ok());
}

TEST_F(ConfigTest, CorruptConfigIsKeptAside) {
  std::string rpc;
  {
    auto store = NewStore();
    store->SetDomain("https://keep.example");
    rpc = store->Share().RPCKey;
  }
  std::ofstream(ConfigPath()) << "garbage that is no cipher text";
  ::testing::internal::CaptureStderr();
  auto store = NewStore();
  Config c = store->Share();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.Domain, "");  // first-run defaults
  EXPECT_NE(c.RPCKey, rpc);
  auto aside = Aside(ConfigPath());
  ASSERT_EQ(aside.size(), 1u) << log;
  EXPECT_EQ(Read(aside[0]), "garbage that is no cipher text");
  EXPECT_NE(log.find("cannot be used"), std::string::npos) << log;
}

TEST_F(ConfigTest, LostDeviceKeyKeepsBothFilesAside) {
  std::string sealed_key;
  {
    auto store = NewStore();
    store->SetDomain("https://keep.example");
    sealed_key = Read(base_ + "/device.conf");
  }
  std::string sealed_config = Read(ConfigPath());
  std::ofstream(base_ + "/device.conf") << "@@not base64@@@@@@@@";
  ::testing::internal::CaptureStderr();
  auto store = NewStore();
  EXPECT_EQ(store->Share().Domain, "");
  ::testing::internal::GetCapturedStderr();
  auto key_aside = Aside(base_ + "/device.conf");
  auto cfg_aside = Aside(ConfigPath());
  ASSERT_EQ(key_aside.size(), 1u);
  ASSERT_EQ(cfg_aside.size(), 1u);
  EXPECT_EQ(Read(cfg_aside[0]), sealed_config);  // recoverable with the old key
  EXPECT_EQ(Read(key_aside[0]), "@@not base64@@@@@@@@");
}

TEST_F(ConfigTest, UnreadableUdidIsKeptAside) {
  fs::create_directories(paths_.udid + "/inside");  // a folder where the file should be
  ::testing::internal::CaptureStderr();
  auto store = NewStore();
  std::string id = store->Share().DeviceId;
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Read udid error"), std::string::npos) << log;
  EXPECT_EQ(Read(paths_.udid), id);
  auto aside = Aside(paths_.udid);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_directory(aside[0] + "/inside"));
}

TEST_F(ConfigTest, FailedSaveIsLogged) {
  std::ofstream(dir_ + "/blocker") << "x";
  paths_ = {dir_ + "/blocker/app", dir_ + "/blocker/udid"};
  ::testing::internal::CaptureStderr();
  auto store = NewStore();
  store->SetDomain("https://x");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->Share().Domain, "https://x");  // kept in memory
  EXPECT_NE(log.find("Save config error"), std::string::npos) << log;
  EXPECT_NE(log.find("Save udid error"), std::string::npos) << log;
  EXPECT_NE(log.find("Save device conf error"), std::string::npos) << log;
  EXPECT_FALSE(store->Save().ok());
}

TEST_F(ConfigTest, CompanyChangeResetsLogAndTrust) {
  helper::SetCurrentPath(base_);
  fs::create_directories(base_ + "/logs");
  logger::InitLogger(helper::LogDir(), "quorvane.log");
  std::ofstream(base_ + "/logs/quorvane-2020-01-01T00-00-00.000.log") << "old";
  std::ofstream(base_ + "/company_id.conf") << "stale";
  auto store = NewStore();
  std::string pem = helper::RootCertPool().certs.empty() ? "" : helper::RootCertPool().certs[0];

  store->SetCompanyInfo("https://a", "acme", "Acme", false, pem, false, "");
  EXPECT_FALSE(fs::exists(base_ + "/logs/quorvane-2020-01-01T00-00-00.000.log"));
  EXPECT_FALSE(fs::exists(base_ + "/company_id.conf"));
  EXPECT_FALSE(store->Share().CertPool);  // switch off: no pool even with certificates

  std::ofstream(base_ + "/logs/quorvane-2020-01-01T00-00-00.000.log") << "old";
  store->SetCompanyInfo("https://b", "acme", "Acme", true, pem, true, "pk");
  EXPECT_TRUE(fs::exists(base_ + "/logs/quorvane-2020-01-01T00-00-00.000.log"));  // same code: log left alone
  Config c = store->Share();
  EXPECT_EQ(c.Domain, "https://b");
  EXPECT_EQ(c.Company.PublicKey, "pk");
  ASSERT_TRUE(c.CertPool);
  if (!pem.empty()) {
    EXPECT_EQ(c.CertPool->certs.size(), helper::RootCertPool().certs.size() + 1);
  }
}

TEST_F(ConfigTest, CurrentUserFromStoreOrConsoleOwner) {
  std::string tools = dir_ + "/tools";
  fs::create_directories(tools + "/usr/bin");
  std::ofstream(tools + "/usr/bin/stat") << "#!/bin/sh\necho \"$@\" >> '" << dir_ << "/stat.log'\necho carol\n";
  fs::permissions(tools + "/usr/bin/stat", fs::perms::owner_all);
  SetToolRoot(tools);
  SetSystemRoot(dir_);
  auto store = NewStore();
  auto user = store->GetCurrentUser();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(*user, "carol");
  EXPECT_EQ(Read(dir_ + "/stat.log"), "-f %Su " + dir_ + "/dev/console\n");
  store->SetUsername("dave");
  EXPECT_EQ(*store->GetCurrentUser(), "dave");
  store->SetUsername("");
  fs::remove(tools + "/usr/bin/stat");
  EXPECT_FALSE(store->GetCurrentUser().ok());
}

TEST_F(ConfigTest, ConcurrentChangesAndSnapshots) {
  auto store = NewStore();
  Config before = store->Share();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        store->AddCache("k" + std::to_string(t) + "_" + std::to_string(i), i);
        Config snap = store->Share();
        EXPECT_GE(snap.Cache->size(), 1u);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(store->Share().Cache->size(), 40u);
  EXPECT_TRUE(before.Cache->empty());  // a snapshot never changes under its holder
  EXPECT_NE(Decipher().find(R"("k3_9":9)"), std::string::npos);
}

TEST(KeySettingsTest, EnvironmentThenFileThenDefault) {
  testkit::TempDir tmp("qv-keys");
  std::string root = tmp.path();
  SetSystemRoot(root);
  EXPECT_EQ(LoadKeySettings().device_key_file_key, DefaultKeySettings().device_key_file_key);
  fs::create_directories(root + "/usr/local/etc/quorvane");
  std::ofstream(root + "/usr/local/etc/quorvane/service.conf")
      << "# keys\ndevice_key_file_key = 0123456789abcdef0123456789abcdef\nconfig_salt=pepper\n";
  KeySettings k = LoadKeySettings();
  EXPECT_EQ(k.device_key_file_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(k.salt, "pepper");
  ::setenv("QUORVANE_CONFIG_SALT", "from-env", 1);
  ::setenv("QUORVANE_DEVICE_KEY_FILE_KEY", "short", 1);
  ::testing::internal::CaptureStderr();
  k = LoadKeySettings();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(k.salt, "from-env");
  EXPECT_EQ(k.device_key_file_key, DefaultKeySettings().device_key_file_key);  // invalid length
  ::unsetenv("QUORVANE_CONFIG_SALT");
  ::unsetenv("QUORVANE_DEVICE_KEY_FILE_KEY");
  SetSystemRoot("");
}

}  // namespace
}  // namespace qv::config
