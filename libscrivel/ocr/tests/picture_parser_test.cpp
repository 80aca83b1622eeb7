// The picture parser with the real models on pictures rendered at test time:
// the chunk protocol, the hand-off from document parsers, bad pictures and
// model folders that cannot serve.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "file_parser.h"
#include "ocr/ocr_parser.h"
#include "ocr_test_support.h"

namespace scrivel {
namespace {

namespace fs = std::filesystem;
using namespace scrivel::testing;

// Pictures are rendered once for the whole suite.
class PictureParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pictures_ = RenderedPictures(); }
  static std::string Picture(const std::string& name) { return pictures_ + "/" + name; }
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override { stderr_ = ::testing::internal::GetCapturedStderr(); }

  std::unique_ptr<COcrContentParser> Parser(const std::string& models = OCR_MODELS) {
    return std::make_unique<COcrContentParser>(models.c_str(), &log_, MakePictureRecognizer(models.c_str(), &log_));
  }
  static std::vector<std::string> Lines(COcrContentParser& p) {
    std::vector<std::string> out;
    while (p.Status()) {
      const char* line = p.GetText();
      if (line == nullptr) break;
      out.emplace_back(line);
    }
    EXPECT_EQ(p.GetText(), nullptr);
    return out;
  }

  static std::string pictures_;
  TempDir dir_;
  RecordingLogger log_;
  std::string stderr_;
};
std::string PictureParserTest::pictures_;

TEST_F(PictureParserTest, LinesComeOutInReadingOrder) {
  auto p = Parser();
  p->SetFile(Picture("en.png"), Png);
  ASSERT_TRUE(p->Parse(true));
  EXPECT_EQ(Lines(*p), (std::vector<std::string>{"The quick brown fox jumps over\n", "the lazy dog 1234567890.\n",
                                                 "Invoice total: 42.50 EUR\n"}));
  EXPECT_FALSE(p->Status());
  p->Close();

  // OCR flag clear: nothing to read.
  ASSERT_TRUE(p->Parse(false));
  EXPECT_FALSE(p->Status());
  EXPECT_EQ(p->GetText(), nullptr);

  // A BMP handed over through the buffer after that.
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  p->GetOcrBuf(&buffer, &size);
  uint8_t* again = nullptr;
  p->GetOcrBuf(&again, &size);
  EXPECT_EQ(buffer, again);
  EXPECT_EQ(size, 20971520u);
  std::string bmp = ReadFile(Picture("zh.bmp"));
  std::memcpy(buffer, bmp.data(), bmp.size());
  ASSERT_TRUE(p->ParserFromBuf(buffer, static_cast<uint32_t>(bmp.size())));
  EXPECT_EQ(Lines(*p), (std::vector<std::string>{"中华人民共和国成立于一九四九年\n", "身份证号码和银行卡号属于敏感信息\n"}));

  // Bytes that are no picture drop what the last picture left.
  ASSERT_TRUE(p->ParserFromBuf(buffer, static_cast<uint32_t>(bmp.size())));
  std::memcpy(buffer, "just some text", 14);
  EXPECT_FALSE(p->ParserFromBuf(buffer, 14));
  EXPECT_FALSE(p->Status());
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(PictureParserTest, BadPicturesGiveNothing) {
  auto p = Parser();
  std::string not_picture = dir_.File("x.png");
  WriteFile(not_picture, "this is text, not a picture\n");
  struct Case {
    std::string file;
    bool parsed;
  } cases[] = {
      {not_picture, false},
      {Picture("huge.png"), false},   // 30000 x 30000 claimed: refused before decoding
      {Picture("one.png"), true},     // decoded, too small for lines
      {Picture("blank.png"), true},   // no text
  };
  for (const auto& c : cases) {
    p->SetFile(c.file, Png);
    EXPECT_EQ(p->Parse(true), c.parsed) << c.file;
    EXPECT_FALSE(p->Status()) << c.file;
    p->Close();
  }
  EXPECT_TRUE(log_.lines.empty());
  // A cut picture: whatever decodes yields lines or nothing, never a crash.
  std::string png = ReadFile(Picture("en.png"));
  WriteFile(dir_.File("cut.png"), png.substr(0, png.size() / 3));
  p->SetFile(dir_.File("cut.png"), Png);
  (void)p->Parse(true);  // either outcome is fine
  Lines(*p);
  p->Close();

  p->SetFile(dir_.File("missing.png"), Png);
  EXPECT_FALSE(p->Parse(true));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].level, "info");
  EXPECT_EQ(log_.lines[0].text, "failed to open file " + dir_.File("missing.png") + ", error: No such file or directory");

  // A FIFO named like a picture is refused at once, never waited on.
  const std::string fifo = dir_.File("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  p->SetFile(fifo, Png);
  ::alarm(30);  // a regression hangs here: fail instead of waiting on the test timeout
  EXPECT_FALSE(p->Parse(true));
  ::alarm(0);
  EXPECT_TRUE(log_.Has("info", "failed to open file " + fifo + ", error: " + util::kNotRegularFile));
}

// The recogniser on its own reads picture files, and says why one gives nothing.
TEST_F(PictureParserTest, TheRecogniserReadsPictureFiles) {
  OcrParser ocr(OCR_MODELS, &log_);
  ASSERT_TRUE(ocr.ParseFile(Picture("en.png")));
  ASSERT_EQ(ocr.GetResultCount(), 3);
  EXPECT_STREQ(ocr.GetItemText(2), "The quick brown fox jumps over\n");
  ocr.Close();
  ocr.Close();  // twice is harmless

  WriteFile(dir_.File("empty.png"), "");
  const std::string fifo = dir_.File("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, said;
  } cases[] = {
      {dir_.File("empty.png"), "failed ocr from buffer"},
      {dir_.File("missing.png"), "failed to open file " + dir_.File("missing.png") + ", error: No such file or directory"},
      {fifo, "failed to open file " + fifo + ", error: " + util::kNotRegularFile},
  };
  ::alarm(30);  // a FIFO that blocks fails the test instead of hanging it
  for (const auto& c : cases) {
    log_.lines.clear();
    EXPECT_FALSE(ocr.ParseFile(c.path)) << c.path;
    std::vector<std::string> said;
    for (const auto& line : log_.lines) {
      if (line.level == "info") said.push_back(line.text);
    }
    EXPECT_EQ(said, std::vector<std::string>{c.said});
  }
  ::alarm(0);
  // The picture parser says the same of an empty file.
  auto p = Parser();
  log_.lines.clear();
  p->SetFile(dir_.File("empty.png"), Png);
  EXPECT_FALSE(p->Parse(true));
  EXPECT_TRUE(log_.Has("info", "failed ocr from buffer"));
}

// Text on a transparent background whose clear pixels have the text's own
// colour reads as text on a background that contrasts with it.
TEST_F(PictureParserTest, TransparentPicturesShowTheirText) {
  auto p = Parser();
  for (const char* name : {"clear-dark.png", "clear-light.png"}) {
    p->SetFile(Picture(name), Png);
    ASSERT_TRUE(p->Parse(true)) << name;
    EXPECT_EQ(Lines(*p), (std::vector<std::string>{"Transparent invoice 4711\n", "Confidential salary list\n"})) << name;
    p->Close();
  }
}

// Where the model emits no space between words, the gaps of the strip put
// them back; a letter's own gap (a capital I) does not split its word.
TEST_F(PictureParserTest, WordsKeepTheirSpaces) {
  auto p = Parser(OCR_MODELS);
  for (const char* name : {"tight.png", "en.png"}) {
    SCOPED_TRACE(name);
    p->SetFile(Picture(name), Png);
    ASSERT_TRUE(p->Parse(true));
    std::string text;
    for (const auto& line : Lines(*p)) text += line;
    p->Close();
    const std::vector<std::string> want = name == std::string("en.png")
                                              ? std::vector<std::string>{"Invoice", "total:"}
                                              : std::vector<std::string>{"Movie", "Shots", "Dataset", "have",
                                                                         "Quarterly", "numbers", "look", "today"};
    const std::vector<std::string> got = Words(text);
    for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w << " in:\n" << text;
  }
}

TEST_F(PictureParserTest, CmykJpegIsRead) {
  auto p = Parser();
  p->SetFile(Picture("cmyk.jpg"), Jpg);
  ASSERT_TRUE(p->Parse(true));
  auto lines = Lines(*p);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "the lazy dog 1234567890.\n");
}

TEST_F(PictureParserTest, ModelFolders) {
  TempDir models;
  for (const char* f : {"det.model", "rec.model"}) fs::copy_file(fs::path(OCR_MODELS) / f, models.File(f));
  // Without orient.model: one error at construction, pictures yield nothing.
  auto errors = [this] {
    std::vector<std::string> out;
    for (const auto& l : log_.lines) {
      if (l.level == "err" || l.level == "info") out.push_back(l.text);
    }
    return out;
  };
  auto p = Parser(models.File(""));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("failed to init ocr model", 0), 0u) << errors()[0];
  p->SetFile(Picture("en.png"), Png);
  EXPECT_FALSE(p->Parse(true));
  EXPECT_EQ(errors().size(), 1u);
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();

  // With it (and still no chn.model) the parser is ready.
  fs::copy_file(fs::path(OCR_MODELS) / "orient.model", models.File("orient.model"));
  log_.lines.clear();
  // The models load on the first picture, not before, and once.
  OcrParser ready(models.File("").c_str(), &log_);
  EXPECT_FALSE(ready.loaded());
  const std::string png = ReadFile(Picture("en.png"));
  auto logged = [this] {
    std::string out;
    for (const auto& l : log_.lines) out += l.level + ": " + l.text + "\n";
    return out;
  };
  EXPECT_TRUE(ready.ParseFromBuf(reinterpret_cast<const uint8_t*>(png.data()), static_cast<uint32_t>(png.size())))
      << logged();
  EXPECT_TRUE(ready.loaded());
  EXPECT_TRUE(log_.lines.empty()) << logged();
}

TEST_F(PictureParserTest, ScannedPdfPageGivesItsText) {
  Init();
  CFileParser parser(OCR_MODELS, dir_.File("").c_str(), &log_);
  IContentParser* content = parser.GetParserObject(Picture("scan.pdf").c_str());
  ASSERT_NE(content, nullptr);
  ASSERT_TRUE(content->Parse(true));
  std::string text;
  while (content->Status()) {
    if (const char* chunk = content->GetText()) text += chunk;
  }
  content->Close();
  std::string squeezed;
  for (char c : text) {
    if (c != ' ') squeezed += c;
  }
  EXPECT_NE(squeezed.find("thelazydog1234567890."), std::string::npos) << text;
  EXPECT_NE(squeezed.find("Invoicetotal:42.50EUR"), std::string::npos) << text;
}

}  // namespace
}  // namespace scrivel
