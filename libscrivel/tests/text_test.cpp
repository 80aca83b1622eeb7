#include <gtest/gtest.h>

#include "test_support.h"
#include "text_parser.h"

namespace scrivel {
namespace {

using namespace testing;

class TextTest : public ::testing::Test {
 protected:
  // Parses path with a fresh plain-text parser; Parse's result in parsed.
  Chunks Read(const std::string& path, bool* parsed = nullptr) {
    return ParseAndRead(parser_, path, Text, true, parsed);
  }

  TempDir dir_;
  RecordingLogger log_;
  CPlainTextContentParser parser_{&log_};
};

struct EncodingCase {
  const char* charset;  // what the file is written in
  const char* bom;      // bytes put before the text
  const char* text;     // UTF-8 source, repeated to give the detector enough
  size_t ascii = 0;     // bytes of plain ASCII lines before the text
};

TEST_F(TextTest, CommonCharsetsConvertLikeIconv) {
  if (!HaveTool("iconv")) GTEST_SKIP() << "iconv is missing";
  const char* french = "Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles.\n";
  const char* japanese = "日本語のテキストを正しく変換できるかどうかを確認するための文章です。\n";
  const EncodingCase cases[] = {
      {"UTF-16LE", "\xFF\xFE", "Plain words, Grüße, 中文 and ☃ in UTF-16.\n"},
      {"UTF-16BE", "\xFE\xFF", "Plain words, Grüße, 中文 and ☃ in UTF-16.\n"},
      {"GB18030", "", "中华人民共和国的首都是北京，这是一个关于文档文本提取的测试句子。\n"},
      {"SHIFT_JIS", "", japanese},
      {"WINDOWS-1252", "", french},
      // Without a byte-order mark, told by where the NUL bytes fall.
      {"UTF-16LE", "", "Plain words, Grüße, 中文 and ☃ in UTF-16.\n"},
      {"UTF-16BE", "", "Plain words, Grüße, 中文 and ☃ in UTF-16.\n"},
      // Vendor characters that the strict sets refuse: NEC circled digits,
      // curly quotes in Thai, the Euro sign and curly quotes in Latin-1 text.
      {"CP932", "", "①②③ 日本語のテキストを正しく変換できるかどうかを確認する。\n"},
      {"CP874", "", "ภาษาไทยเป็นภาษาที่สวยงาม “คำพูด” ทดสอบการแปลง\n"},
      {"CP949", "", "한국어 텍스트를 올바르게 변환할 수 있는지 확인하는 문장입니다. 똠방각하\n"},
      {"BIG5-HKSCS", "", "繁體中文的測試句子，這是一個關於文件文字擷取的測試。\n"},
      {"MACINTOSH", "", french},
      // Plain ASCII for the whole sample, the legacy text only later.
      {"CP932", "", japanese, 12 * 1024},
      {"MACINTOSH", "", french, 50 * 1024},
      {"WINDOWS-1252", "", french, 20 * 1024},
  };
  for (const auto& c : cases) {
    std::string ascii;
    while (ascii.size() < c.ascii) ascii += "Nothing but plain ASCII words on this line.\n";
    std::string text;
    for (int i = 0; i < 20; ++i) text += c.text;
    WriteFile(dir_.File("src.txt"), text);
    std::string encoded = Shell("iconv -f UTF-8 -t " + std::string(c.charset) + " " + dir_.File("src.txt"));
    ASSERT_FALSE(encoded.empty()) << c.charset;
    WriteFile(dir_.File("doc.txt"), c.bom + ascii + encoded);
    // With a byte-order mark the file is UTF-16 to iconv, which drops the mark.
    std::string from = *c.bom ? "UTF-16" : c.charset;
    std::string expected = Shell("iconv -f " + from + " -t UTF-8 " + dir_.File("doc.txt"));
    bool parsed = false;
    Chunks got = Read(dir_.File("doc.txt"), &parsed);
    EXPECT_TRUE(parsed) << c.charset;
    EXPECT_EQ(got.Joined(), expected) << c.charset << " after " << c.ascii;
    EXPECT_EQ(got.Joined(), ascii + text) << c.charset << " after " << c.ascii;
    EXPECT_FALSE(log_.Has("info", "iconv error")) << c.charset << " after " << c.ascii;
  }
}

TEST_F(TextTest, ChunksOfAsciiEndOnTheLimit) {
  WriteFile(dir_.File("a.txt"), std::string(40000, 'a'));
  parser_.SetFile(dir_.File("a.txt"), Text);
  ASSERT_TRUE(parser_.Parse(false));
  std::vector<size_t> sizes;
  while (parser_.Status()) {
    const char* t = parser_.GetText();
    ASSERT_NE(t, nullptr);
    sizes.push_back(std::strlen(t));
  }
  parser_.Close();
  EXPECT_EQ(sizes, (std::vector<size_t>{16383, 16383, 7234}));
  EXPECT_TRUE(log_.Has("info", "encoding: utf-8"));
}

TEST_F(TextTest, EmptyFileParsesAndYieldsNothing) {
  WriteFile(dir_.File("e.txt"), "");
  parser_.SetFile(dir_.File("e.txt"), Text);
  ASSERT_TRUE(parser_.Parse(true));
  EXPECT_EQ(parser_.GetText(), nullptr);
  EXPECT_FALSE(parser_.Status());
  parser_.Close();
}

TEST_F(TextTest, Utf8AfterAnAsciiPrefixIsKept) {
  // The detector calls the first 4096 bytes ASCII; the rest must survive.
  std::string text = std::string(5000, 'x') + "naïve Grüße 中文 😀\n";
  WriteFile(dir_.File("u.txt"), text);
  EXPECT_EQ(Read(dir_.File("u.txt")).Joined(), text);
  EXPECT_FALSE(log_.Has("info", "iconv error"));
}

TEST_F(TextTest, MultibyteCharactersAcrossBlockAndChunkEdges) {
  for (size_t pad : {4095u, 4094u, 4093u, 16382u, 16381u}) {
    std::string text = std::string(pad, 'y');
    for (int i = 0; i < 3000; ++i) text += "é中😀";
    WriteFile(dir_.File("m.txt"), text);
    Chunks got = Read(dir_.File("m.txt"));
    EXPECT_EQ(got.Joined(), text) << pad;
    for (const auto& chunk : got.texts) EXPECT_LE(chunk.size(), 16383u);
  }
}

TEST_F(TextTest, InvalidSequencesBecomeReplacementCharacters) {
  // UTF-8 from the start, broken three times later on: each bad byte is
  // replaced (a cut sequence byte by byte), the error logged once, and the
  // text goes on to the end.
  std::string head = "naïve Grüße " + std::string(5000, 'b');
  std::string text = head + "ok\xC3\x28 after \xFF\xFE middle \xE4\xB8 end\n";
  WriteFile(dir_.File("bad.txt"), text);
  Chunks got = Read(dir_.File("bad.txt"));
  EXPECT_EQ(got.Joined(), head + "ok\xEF\xBF\xBD( after \xEF\xBF\xBD\xEF\xBF\xBD middle \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  int logged = 0;
  for (const auto& line : log_.lines) logged += line.text.rfind("iconv error: ", 0) == 0;
  EXPECT_EQ(logged, 1);
  // A lone half of a UTF-16 pair costs its own two bytes.
  const char lone[] = "\xFF\xFEo\0k\0\x00\xD8!\0";
  WriteFile(dir_.File("pair.txt"), std::string(lone, sizeof lone - 1));
  EXPECT_EQ(Read(dir_.File("pair.txt")).Joined(), "ok\xEF\xBF\xBD!");
}

TEST_F(TextTest, NulCharactersNeverEndAChunk) {
  const char with_nuls[] = "before\0after\0\0end";
  WriteFile(dir_.File("nul.txt"), std::string(with_nuls, sizeof with_nuls - 1));
  EXPECT_EQ(Read(dir_.File("nul.txt")).Joined(), "beforeafterend");
  std::string utf16;
  for (char c : std::string("one two three four five six seven")) utf16 += std::string{c, '\0'};
  WriteFile(dir_.File("nul16.txt"), utf16);
  EXPECT_EQ(Read(dir_.File("nul16.txt")).Joined(), "one two three four five six seven");
}

TEST_F(TextTest, TruncatedLastCharacterIsDropped) {
  WriteFile(dir_.File("t.txt"), "abc\xE4\xB8");
  EXPECT_EQ(Read(dir_.File("t.txt")).Joined(), "abc");
}

TEST_F(TextTest, ConverterIsFlushedAtTheEnd) {
  // BIG5-HKSCS holds back a character that may combine with the next one;
  // the file's last character only comes out when the converter is flushed.
  WriteFile(dir_.File("hk.txt"), "ab\x88\x66");
  TextParser reader(&log_);
  ASSERT_TRUE(reader.ParseTextAs(dir_.File("hk.txt"), "BIG5-HKSCS"));
  char out[64];
  std::string got;
  while (reader.Status()) got += std::string(out, reader.Read(out, sizeof out));
  EXPECT_EQ(got, "ab\xC3\x8A");
  // Also when the held-back character meets a full chunk.
  ASSERT_TRUE((reader.Close(), reader.ParseTextAs(dir_.File("hk.txt"), "BIG5-HKSCS")));
  got.clear();
  for (int guard = 0; reader.Status() && guard < 10; ++guard) got += std::string(out, reader.Read(out, 3));
  EXPECT_EQ(got, "ab\xC3\x8A");
}

TEST_F(TextTest, FailuresAreLogged) {
  bool parsed = true;
  Read(dir_.File("missing.txt"), &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "failed to open text file " + dir_.File("missing.txt") +
                                   ", error: No such file or directory"));

  // Only regular files are read.
  Read(dir_.File(""), &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "failed to open text file " + dir_.File("") + ", error: not a regular file"));

  WriteFile(dir_.File("twice.txt"), "x");
  parser_.SetFile(dir_.File("twice.txt"), Text);
  ASSERT_TRUE(parser_.Parse(true));
  EXPECT_FALSE(parser_.Parse(true));
  EXPECT_FALSE(parser_.Status());
  parser_.Close();
  EXPECT_EQ(Read(dir_.File("twice.txt")).Joined(), "x");  // closed for good, usable again
}

// Two words are too few letters for the detector: it names a Hebrew, Greek
// or Latin set for Cyrillic words; the set in which they read as words of
// one script wins. Short texts that are Hebrew, Greek or Latin stay so.
TEST_F(TextTest, ShortTextsReadAsWordsOfOneScript) {
  if (!HaveTool("iconv")) GTEST_SKIP() << "iconv is missing";
  const struct {
    const char* charset;
    const char* text;
  } cases[] = {
      {"WINDOWS-1251", "мир отчёт"},       {"WINDOWS-1251", "договор файл"}, {"KOI8-R", "отчёт файл"},
      {"KOI8-R", "отчёт банк"},            {"IBM866", "привет отчёт"},       {"IBM866", "мир файл"},
      {"WINDOWS-1252", "café crème"},      {"WINDOWS-1252", "Größe Straße"}, {"WINDOWS-1255", "שלום עולם"},
      {"ISO-8859-7", "Καλημέρα κόσμε"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_.File("src.txt"), c.text);
    WriteFile(dir_.File("doc.txt"), Shell("iconv -f UTF-8 -t " + std::string(c.charset) + " " + dir_.File("src.txt")));
    EXPECT_EQ(Read(dir_.File("doc.txt")).Joined(), c.text) << c.charset;
  }
}

TEST(TextGuess, DetectorNames) {
  EXPECT_EQ(TextParser::GuessCodePage("", 0), "utf-8");
  EXPECT_EQ(TextParser::GuessCodePage("plain", 5), "utf-8");
  EXPECT_EQ(TextParser::GuessCodePage("\xFF\xFEh\0i\0", 6), "UTF-16");
  EXPECT_EQ(TextParser::GuessCodePage("h\0i\0!\0", 6), "UTF-16LE");
  EXPECT_EQ(TextParser::GuessCodePage("\0h\0i\0!", 6), "UTF-16BE");
}

}  // namespace
}  // namespace scrivel
