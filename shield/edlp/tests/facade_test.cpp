#include "edlp/facade.h"

#include <gtest/gtest.h>
#include <scrivel/scrivel.h>

#include "shield_testing/support.h"

namespace {

using shield_testing::TempDir;

class FacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  edlp::EdlpCfg Cfg() {
    edlp::EdlpCfg cfg;
    cfg.SetOcrModelDir((dir_ / "models").string());
    cfg.SetTmpArchiveDir(dir_.path());
    return cfg;
  }
  TempDir dir_;
};

TEST_F(FacadeTest, ExtractsALibreOfficeDocumentsWords) {
  edlp::EdlpFacade facade(Cfg());
  std::string text = "left alone";
  auto st = facade.ExtractTextFromFile(SCRIVEL_FIXTURES_DIR "/sample.docx", &text);
  EXPECT_EQ(st.code, 1);  // not set up yet
  EXPECT_EQ(text, "left alone");
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  ASSERT_TRUE(facade.IsEngineInited());
  EXPECT_EQ(facade.SetupEdlpEngine().code, 0);  // set up before: kept
  st = facade.ExtractTextFromFile(SCRIVEL_FIXTURES_DIR "/sample.docx", &text);
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_NE(text.find("The quick brown fox jumps over the lazy dog."), std::string::npos) << text;
  EXPECT_NE(text.find("Grüße aus München"), std::string::npos);
}

TEST_F(FacadeTest, UnknownTypeAndDamagedDocument) {
  edlp::EdlpFacade facade(Cfg());
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  shield_testing::WriteFile(dir_ / "tool.exe", "MZ");
  std::string text;
  auto st = facade.ExtractTextFromFile(dir_ / "tool.exe", &text);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(st.message, "failed to extract text from indicated file");
  shield_testing::WriteFile(dir_ / "broken.docx", "PK not really");
  st = facade.ExtractTextFromFile(dir_ / "broken.docx", &text);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(facade.TeardownEdlpEngine().code, 0);
  EXPECT_FALSE(facade.IsEngineInited());
  EXPECT_EQ(facade.TeardownEdlpEngine().code, 0);
  EXPECT_EQ(facade.ExtractTextFromFile(SCRIVEL_FIXTURES_DIR "/sample.docx", &text).code, 1);
}

TEST_F(FacadeTest, TextOfOneDocumentStopsAtTheLimit) {
  edlp::EdlpLimits limits;
  limits.text_limit = 100 * 1024;
  edlp::EdlpFacade facade(Cfg(), limits);
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  std::string line(99, 'w');
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += line + "\n";
  shield_testing::WriteFile(dir_ / "long.txt", body);
  std::string text;
  auto st = facade.ExtractTextFromFile(dir_ / "long.txt", &text);
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_EQ(text.size(), limits.text_limit);
  EXPECT_EQ(text, body.substr(0, text.size()));
}

}  // namespace
