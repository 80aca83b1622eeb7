/*
 * Checks loading, fallback and overriding against small JSON files in a temporary directory, then
 * the lingo functions on their own, then the shipped language files. Fixture tests write their
 * files before they load, because loading reads the directories at that moment. The loaded
 * language is process-wide state, so each test that calls the free function Value loads its own
 * files first.
 */
#include "qv/i18n/i18n.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qv/config/config.h"
#include "qv/defer.h"
#include "qv/helper/base.h"
#include "qv/helper/file.h"
#include "qv/testkit/temp_dir.h"
#include "qv/paths.h"

namespace qv::i18n {
namespace {

namespace fs = std::filesystem;

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty base the paths below would become "/resource" and "/cache/lang" at the file
    // system root, so the fatal assertion comes first.
    ASSERT_FALSE(base_.empty());
    fs::create_directories(base_ + "/resource");
    fs::create_directories(base_ + "/cache/lang");
  }
  void Put(const std::string& rel, const std::string& text) { std::ofstream(base_ + "/" + rel) << text; }
  // Must stay above base_, whose initializer calls tmp_.path(): members are initialized in the
  // order of declaration.
  testkit::TempDir tmp_{"qv-i18n"};
  std::string base_ = tmp_.path();
};

TEST_F(I18nTest, LanguageSelection) {
  Put("resource/en.json", R"({"k":"english"})");
  Put("resource/zh.json", R"({"k":"chinese"})");
  // "z" is too short for the "zh" rule and, like "fr" and the empty code, has no file here, so
  // English answers.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {{"zh_TW", "chinese"}, {"zh-Hant", "chinese"}, {"zh", "chinese"}, {"z", "english"},
               {"fr", "english"},    {"en", "english"},      {"", "english"}};
  for (const auto& c : cases) {
    LoadLanguageFrom(base_, c.code);
    EXPECT_EQ(Value("k"), c.want) << c.code;
  }
}

TEST_F(I18nTest, DownloadedFileOverridesKeyByKey) {
  Put("resource/en.json", R"({"a":"shipped a","b":"shipped b","n":5})");
  // Holds "a" alone, so "b" shows that the directories merge by key and not by file.
  Put("cache/lang/en.json", R"({"a":"downloaded a"})");
  LoadLanguageFrom(base_, "en");
  EXPECT_EQ(Value("a"), "downloaded a");
  EXPECT_EQ(Value("b"), "shipped b");
  EXPECT_EQ(Value("n"), "n");  // not a text: never a translation
  EXPECT_EQ(Value("missing.key"), "missing.key");
}

TEST_F(I18nTest, BadFilesAreLoggedAndSkipped) {
  // The explicit length of 8 keeps the leading zero bytes; without it the string would end at the
  // first one and be empty.
  Put("resource/.DS_Store", std::string("\0\0\0\1Bud1", 8));
  Put("resource/en.json", R"({"a":"A"})");
  Put("resource/fr.json", R"(["not","an","object"])");
  // A directory with a .json name fails at reading, not at parsing, and so takes another error
  // path than the two files above.
  fs::create_directories(base_ + "/resource/zz.json");
  ::testing::internal::CaptureStderr();
  // The last directory does not exist, and the load must still succeed.
  lingo::L l = lingo::New("en", {base_ + "/resource", base_ + "/cache/lang", base_ + "/absent"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot read file .DS_Store, invalid JSON."), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot read file fr.json, invalid JSON."), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot read file zz.json, file corrupt."), std::string::npos) << log;
  EXPECT_NE(log.find("Error: read " + base_ + "/resource/zz.json: is a directory"), std::string::npos) << log;
  ASSERT_EQ(l.supported().size(), 1u);
  EXPECT_EQ(l.supported()[0].Name(), "en");
  EXPECT_EQ(l.TranslationsForLocale("fr").Value("a"), "A");
}

TEST(Lingo, ValueArguments) {
  lingo::T t(nlohmann::json{{"hello", "Hello {0}, {0}!"}, {"pair", "{0} and {1}"}});
  EXPECT_EQ(t.Value("hello", {"Ann"}), "Hello Ann, Ann!");
  // "{0}" is replaced first and gives "{1} and {1}"; the second argument then fills both places.
  EXPECT_EQ(t.Value("pair", {"{1}", "x"}), "x and x");  // replacements run one after another
  EXPECT_EQ(t.Value("pair"), "{0} and {1}");
  EXPECT_EQ(lingo::T().Value("x.y"), "x.y");
}

TEST(Lingo, Locales) {
  EXPECT_EQ(lingo::ParseLocale("zh_CN").Lang, "zh");
  EXPECT_EQ(lingo::ParseLocale("zh_CN").Country, "CN");
  EXPECT_EQ(lingo::ParseLocale("zh_Hant_TW").Name(), "zh_Hant");
  EXPECT_EQ(lingo::ParseLocale("en").Name(), "en");
}

TEST(Bundles, ShippedLanguagesHaveTheSameKeys) {
  auto en = helper::ReadFile(std::string(QV_RESOURCE_DIR) + "/en.json");
  auto zh = helper::ReadFile(std::string(QV_RESOURCE_DIR) + "/zh.json");
  ASSERT_TRUE(en.ok() && zh.ok());
  auto e = nlohmann::json::parse(*en), z = nlohmann::json::parse(*zh);
  for (auto& [k, v] : e.items()) EXPECT_TRUE(z.contains(k)) << k;
  // Equal sizes, together with every English key being found in the Chinese file, prove that the
  // key sets are the same.
  EXPECT_EQ(e.size(), z.size());
  for (const char* k : {"vpn.connect.error", "vpn.handshake.timeout", "vpn.list.empty", "vpn.item.notfound",
                        "http.timeout", "http.certificate", "security.firewall.title", "security.anti-virus.unsafe"})
    EXPECT_TRUE(e.contains(k)) << k;
}

TEST_F(I18nTest, LoadLanguageUsesTheConfiguredLanguage) {
  fs::copy(QV_RESOURCE_DIR, base_ + "/resource", fs::copy_options::recursive);
  helper::SetCurrentPath(base_);
  SetSystemRoot(base_);
  // The configuration is the process's: the language goes back to the
  // first-run one whatever happens here, so later tests find it unchanged.
  Defer restore([] {
    config::SetLanguage("en");
    SetSystemRoot("");
  });
  LoadLanguage();  // the first-run configuration: "en"
  EXPECT_EQ(Value("vpn.list.empty"), "No VPN gateway is available.");
  config::SetLanguage("zh_CN");
  // Selects from the set that LoadLanguage has already read, so no second load is needed; "zh_CN"
  // is reduced to "zh".
  SelectLanguage(config::Share().UserConfig.Lang);
  EXPECT_EQ(Value("vpn.list.empty"), "没有可用的 VPN 网关。");
}

}  // namespace
}  // namespace qv::i18n
