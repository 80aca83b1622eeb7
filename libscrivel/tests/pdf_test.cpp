#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pdf/pdf_parser.h"
#include "qv/endian.h"
#include "test_support.h"

namespace scrivel {
namespace {

using namespace testing;

// JBIG2 data that declares a page of the given size and nothing else: its
// decoder sets the whole page bitmap up before reading any picture.
std::string Jbig2Page(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    qv::StoreBE32(s.data(), v);
    return s;
  };
  auto segment = [&](uint32_t number, char type, const std::string& data) {
    return be32(number) + type + '\0' + '\1' + be32(static_cast<uint32_t>(data.size())) + data;
  };
  std::string info = be32(width) + be32(height) + be32(0) + be32(0) + std::string(3, '\0');
  return segment(0, 48, info) + segment(1, 49, "");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class PdfTest : public HostTest<CPdfContentParser> {
 protected:
  void SetUp() override { Init(); }

  std::string Write(const std::vector<PdfPage>& pages, const std::string& name = "doc.pdf") {
    std::string path = dir_.File(name);
    WriteFile(path, BuildPdf(pages));
    return path;
  }

  Chunks Read(const std::string& path, bool ocr, bool* parsed = nullptr) {
    return ParseAndRead(*parser_, path, Pdf, ocr, parsed);
  }
};

TEST_F(PdfTest, LibreOfficeDocumentMatchesPdftotext) {
  if (!HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
  std::string path = std::string(SCRIVEL_FIXTURES) + "/sample.pdf";
  Chunks got = Read(path, true);
  EXPECT_EQ(got.texts.size(), 3u);  // one chunk per page
  EXPECT_EQ(Words(got.Joined()), Words(Shell("pdftotext " + path + " -")));
  EXPECT_NE(got.texts[2].find("Third page holds the closing words."), std::string::npos);
}

TEST_F(PdfTest, TextOutsideTheCropBoxIsKept) {
  // The crop box shows a corner of the page; the text around it and the word
  // across its edge are part of the page all the same, as pdftotext reads it.
  std::string content = TextContent({"outside the crop box entirely", "more words below it"}) +
                        "\nBT /F1 12 Tf 150 300 Td (straddling-the-edge word) Tj ET";
  PdfPage page{content};
  page.entries = "/CropBox [200 100 400 400]";
  std::string path = Write({page, {TextContent({"second page"})}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 2u);
  EXPECT_EQ(Words(got.texts[0]), Words("outside the crop box entirely more words below it straddling-the-edge word"));
  if (HaveTool("pdftotext")) {
    EXPECT_EQ(Words(got.Joined()), Words(Shell("pdftotext -nopgbrk " + path + " -")));
  }
}

TEST_F(PdfTest, AGlyphMappedToNulIsDropped) {
  // F2 maps "B" to "A" and U+0000: the text after it on the page must survive
  // (poppler hands the NUL on; a C string of the page would end there).
  std::string path = Write({{"BT /F1 12 Tf 72 700 Td (before) Tj /F2 12 Tf (B) Tj /F1 12 Tf ( after all) Tj ET\n" +
                             TextContent({"next line"})},
                            {TextContent({"page two"})}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 2u);
  EXPECT_EQ(got.texts[0].find('\0'), std::string::npos);
  EXPECT_EQ(Words(got.texts[0]), Words("next line beforeA after all"));  // top of the page first
  EXPECT_EQ(got.texts[1], "page two\n\n");
}

TEST_F(PdfTest, SpacingAccentsMergeWithTheirLettersAsPdftotextMergesThem) {
  if (!HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
  // An acute (WinAnsi 0xB4) drawn over the "e" of "cafe" after it, and over
  // the "e" of "resume" before it, each after plain text on its page: both
  // become e and U+0301, as pdftotext has them.
  auto glyph = [](double x, const std::string& text) {
    return "BT /F1 12 Tf " + std::to_string(x) + " 700 Td (" + text + ") Tj ET\n";
  };
  std::string after = TextContent({"plain words first"}) + "\n" + glyph(72, "caf") + glyph(88.008, "e") +
                      glyph(89.34, "\\264") + glyph(94.68, " au lait");
  std::string before = TextContent({"more plain words"}) + "\n" + glyph(72, "r") + glyph(77.34, "\\264") +
                       glyph(75.996, "esume") + glyph(104.01, " sent");
  std::string path = Write({{after}, {before}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 2u);
  EXPECT_NE(got.texts[0].find("cafe\xCC\x81"), std::string::npos) << got.texts[0];
  EXPECT_NE(got.texts[1].find("re\xCC\x81sume"), std::string::npos) << got.texts[1];
  EXPECT_EQ(Words(got.Joined()), Words(Shell("pdftotext -nopgbrk " + path + " -")));
}

TEST_F(PdfTest, ImageBombsAreNeverDecoded) {
  // Each bomb is a few bytes that ask the JBIG2 decoder for a 450 MB page:
  // inline (text must not decode it), as an image whose dictionary admits
  // the size, and as one whose dictionary claims 100 x 100.
  WithRecognizer({"seen"});
  std::string inline_bomb = "q 100 0 0 100 50 50 cm BI /W 60000 /H 60000 /BPC 1 /CS /G /F /JBIG2Decode ID " +
                            Jbig2Page(60000, 60000) + " EI Q\n";
  auto xobject = [](uint32_t side) {
    std::string data = Jbig2Page(60000, 60000);
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " + std::to_string(side) +
           " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  PdfPage bombs{inline_bomb + TextContent({"bomb page"}) + "\nq 1 0 0 1 0 0 cm /B1 Do /B2 Do Q", {PdfImage{}}};
  bombs.xobjects = "/B1 6 0 R /B2 7 0 R";
  std::string path = dir_.File("bomb.pdf");
  WriteFile(path, BuildPdf({{TextContent({"before the bomb"})}, bombs, {TextContent({"after the bomb"})}},
                           {xobject(60000), xobject(100)}));
  long peak = PeakKiB();
  Chunks got = Read(path, true);
  EXPECT_EQ(Words(got.Joined()), Words("before the bomb bomb page after the bomb seen"));
  EXPECT_EQ(seen_.size(), 1u);  // only the harmless image was decoded
  int refused = 0;
  for (const auto& line : log_.lines) refused += line.level == "err" && line.text.find("over the memory bound") != std::string::npos;
  EXPECT_EQ(refused, 3);

  // A page whose content is itself a JBIG2 bomb gives up that page only,
  // its picture too (decoding it would read the content again).
  PdfPage content_bomb{Jbig2Page(60000, 60000), {PdfImage{}}};
  content_bomb.filter = "JBIG2Decode";
  std::string path2 = Write({{TextContent({"first"})}, content_bomb, {TextContent({"last"})}}, "content.pdf");
  got = Read(path2, true);
  EXPECT_EQ(Words(got.Joined()), Words("first last"));
  EXPECT_EQ(seen_.size(), 1u);

  // The same bomb as a form's content: the page's other form still reads.
  auto form = [](const std::string& filter, const std::string& data) {
    return "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> " + filter +
           " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  PdfPage forms{"/Words Do /Bomb Do"};
  forms.xobjects = "/Words 6 0 R /Bomb 7 0 R";
  std::string path3 = dir_.File("forms.pdf");
  WriteFile(path3, BuildPdf({forms, {TextContent({"next page"})}},
                            {form("", "BT /F1 12 Tf 72 500 Td (form words) Tj ET"),
                             form("/Filter /JBIG2Decode", Jbig2Page(60000, 60000))}));
  got = Read(path3, false);
  EXPECT_EQ(Words(got.Joined()), Words("form words next page"));
  EXPECT_TRUE(log_.Has("err", "pdf page 1 of " + path3 + " needs more than the memory bound"));
  EXPECT_LT(PeakKiB() - peak, 100 * 1024) << "a bomb was decoded";
  EXPECT_TRUE(log_.Has("err", "pdf page 2 of " + path2 + " needs more than the memory bound"));
}

TEST_F(PdfTest, TheTimeBudgetEndsTheDocumentAndKeepsEarlierPages) {
  // Eight million operators that draw nothing: seconds of work for poppler.
  std::string busy;
  busy.reserve(32 << 20);
  for (int i = 0; i < 8000000; ++i) busy += "0 g\n";
  PdfPage slow{busy};
  slow.filter = "FlateDecode";
  std::string path = Write({{TextContent({"quick first page"})}, slow, {TextContent({"never reached"})}});
  ScopedEnv budget("SCRIVEL_PDF_TIME_BUDGET_MS", "300");
  Chunks got = Read(path, false);
  EXPECT_EQ(Words(got.Joined()), Words("quick first page"));
  EXPECT_TRUE(log_.Has("err", "pdf time budget of 300 ms spent on " + path));
}

TEST_F(PdfTest, APageOverTheMemoryBoundIsCutAndReadingGoesOn) {
  // One MiB allows some 8,000 characters on a page, and a MiB of content:
  // a page of many characters, and one whose content is a single string
  // that never ends (poppler would hold it whole), are each cut.
  std::vector<std::string> lines(200, std::string(60, 'm'));
  PdfPage endless{"BT /F1 12 Tf 72 700 Td (" + std::string(4 << 20, 'e')};
  endless.filter = "FlateDecode";
  std::string path = Write({{TextContent({"small"})}, {TextContent(lines, 2)}, endless, {TextContent({"after"})}});
  ScopedEnv bound("SCRIVEL_PDF_MEMORY_MB", "1");
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 4u);
  EXPECT_EQ(got.texts[0], "small\n\n");
  EXPECT_LT(got.texts[1].size(), 12000u);
  EXPECT_LT(got.texts[2].size(), 12000u);
  EXPECT_EQ(got.texts[3], "after\n\n");
  EXPECT_TRUE(log_.Has("err", "pdf page 2 of " + path + " needs more than the memory bound of 1 MiB"));
  EXPECT_TRUE(log_.Has("err", "pdf page 3 of " + path + " needs more than the memory bound of 1 MiB"));
}

TEST_F(PdfTest, SavedGraphicsStatesCountAgainstTheMemoryBound) {
  // Three million "q" without a "Q": each keeps a copy of the graphics state,
  // gigabytes in all, from a content stream that compresses to kilobytes.
  std::string flood;
  flood.reserve(6 << 20);
  for (int i = 0; i < 3000000; ++i) flood += "q\n";
  PdfPage states{flood + TextContent({"hidden"})};
  states.filter = "FlateDecode";
  std::string path = Write({{TextContent({"before"})}, states, {TextContent({"after"})}});
  ScopedEnv bound("SCRIVEL_PDF_MEMORY_MB", "64");
  const long start = PeakKiB();
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 3u);
  EXPECT_EQ(got.texts[0], "before\n\n");
  EXPECT_EQ(got.texts[1].find("hidden"), std::string::npos);
  EXPECT_EQ(got.texts[2], "after\n\n");
  EXPECT_TRUE(log_.Has("err", "pdf page 2 of " + path + " needs more than the memory bound of 64 MiB"));
  EXPECT_LT(PeakKiB() - start, 512 * 1024) << "KiB";
}

TEST_F(PdfTest, OneChunkPerPageAndEmptyPagesGiveEmptyChunks) {
  std::string path = Write({{TextContent({"alpha beta"})}, {""}, {TextContent({"gamma", "delta"})}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 3u);
  // poppler closes each block of text with an empty line.
  EXPECT_EQ(got.texts[0], "alpha beta\n\n");
  EXPECT_EQ(got.texts[1], "");
  EXPECT_EQ(got.texts[2], "gamma\ndelta\n\n");
  EXPECT_EQ(got.nulls, 0);
}

TEST_F(PdfTest, CharactersOutsideTheBasicPlaneAreDecoded) {
  std::string path = Write({{"BT /F2 12 Tf 72 700 Td (A) Tj ET"}, {TextContent({"after"})}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 2u);
  EXPECT_EQ(got.texts[0], "\xF0\x9D\x90\x80\n\n");  // U+1D400
  EXPECT_EQ(got.texts[1], "after\n\n");
  EXPECT_FALSE(log_.Has("info", "failed to decode pdf text"));
}

TEST_F(PdfTest, LonePairHalvesAreRefusedPageByPage) {
  const unsigned short lone[] = {'a', 0xD800, 'b'};
  const unsigned short pair[] = {'a', 0xD83D, 0xDE00};
  std::string out;
  EXPECT_FALSE(Utf16ToUtf8(lone, 3, out));
  out.clear();
  EXPECT_TRUE(Utf16ToUtf8(pair, 3, out));
  EXPECT_EQ(out, "a\xF0\x9F\x98\x80");
}

TEST_F(PdfTest, LongPagesAreCutAtTheUnitLimit) {
  std::vector<std::string> lines(250, std::string(100, 'x'));  // 25,000 characters
  std::string path = Write({{TextContent(lines, 2)}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 1u);
  size_t xs = 0;
  for (char c : got.texts[0]) xs += c == 'x';
  EXPECT_LT(xs, 25000u);
  EXPECT_LE(got.texts[0].size(), 20481u);  // 20,480 units and the added line end
}

TEST_F(PdfTest, TheUnitCutKeepsPairsWhole) {
  // Lines of characters outside the basic plane, 24,000 units and more: with
  // or without one more unit in front, one of the two cuts falls inside a pair.
  for (const char* lead : {"", "C"}) {
    std::string content = "BT /F2 2 Tf 3 TL 40 760 Td\n(" + std::string(lead);
    for (int line = 0; line < 120; ++line) content += std::string(100, 'A') + ") Tj T*\n(";
    std::string path = Write({{content + ") Tj ET"}});
    Chunks got = Read(path, false);
    ASSERT_EQ(got.texts.size(), 1u) << lead;
    EXPECT_FALSE(log_.Has("info", "failed to decode pdf text")) << lead;
    size_t pairs = 0;
    for (size_t at = got.texts[0].find("\xF0\x9D\x90\x80"); at != std::string::npos;
         at = got.texts[0].find("\xF0\x9D\x90\x80", at + 4)) {
      ++pairs;
    }
    EXPECT_GT(pairs, 10000u) << lead;
    EXPECT_LE(pairs, size_t{PDFParser::kPageUnits / 2}) << lead;
  }
}

TEST_F(PdfTest, APageDrawingMoreCharactersThanAPageHoldsIsCut) {
  // 36,000 characters: poppler would spend seconds to minutes putting them
  // in reading order, for text cut at 20,480 units anyway.
  std::vector<std::string> lines(300, std::string(120, 'c'));
  std::string path = Write({{TextContent(lines, 2)}, {TextContent({"after"})}});
  Chunks got = Read(path, false);
  ASSERT_EQ(got.texts.size(), 2u);
  EXPECT_LE(got.texts[0].size(), size_t{pdf::kMaxPageChars} + 300);  // and a line end per line
  EXPECT_GT(got.texts[0].size(), 10000u);
  EXPECT_EQ(got.texts[1], "after\n\n");
  EXPECT_TRUE(log_.Has("notice", "pdf page 1 of " + path + " draws more than 20480 characters"));
}

TEST_F(PdfTest, APageThatCannotBeLoadedCostsOnlyItsOwnText) {
  PdfPage missing;
  missing.missing = true;
  std::string path = Write({{TextContent({"first"})}, missing, {TextContent({"third"})}});
  Chunks got = Read(path, false);
  EXPECT_EQ(got.Joined(), "first\n\nthird\n\n");
}

TEST_F(PdfTest, PicturesFollowTheTextWithTheOcrFlag) {
  WithRecognizer({"line zero", "line one"});
  PdfPage with_image{TextContent({"page one"}), {PdfImage{}}};
  std::string path = Write({with_image, {TextContent({"page two"})}});
  Chunks got = Read(path, true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"page one\n\n", "page two\n\n", "line one\n", "line zero\n"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].substr(0, 2), "BM");

  seen_.clear();
  got = Read(path, false);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"page one\n\n", "page two\n\n"}));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(PdfTest, ScannedPagesGiveEmptyChunksThenEachPicture) {
  WithRecognizer({"seen"});
  PdfPage scanned{"", {PdfImage{}, PdfImage{16, 12, "DeviceRGB"}}};
  std::string path = Write({scanned, scanned});
  Chunks got = Read(path, true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"", "", "seen\n", "seen\n", "seen\n", "seen\n"}));
  ASSERT_EQ(seen_.size(), 4u);
  // Every picture arrives as a top-down BMP of the image's own size.
  uint32_t width, height;
  std::memcpy(&width, seen_[1].data() + 18, 4);
  std::memcpy(&height, seen_[1].data() + 22, 4);
  EXPECT_EQ(width, 16u);
  EXPECT_EQ(static_cast<int32_t>(height), -12);
}

TEST_F(PdfTest, APictureMetAgainIsRecognisedOncePerDocument) {
  WithRecognizer({"logo"});
  PdfImage logo{16, 16};
  logo.data.assign(16 * 16, '\x40');
  // The same picture under one image object per page, twice on the last.
  std::string path = Write({{TextContent({"one"}), {logo}}, {TextContent({"two"}), {logo}}, {"", {logo, logo}}});
  Chunks got = Read(path, true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"one\n\n", "two\n\n", "", "logo\n"}));
  EXPECT_EQ(seen_.size(), 1u);
  // The next document recognises it again.
  got = Read(path, true);
  EXPECT_EQ(got.texts.back(), "logo\n");
  EXPECT_EQ(seen_.size(), 2u);

  // One image object drawn on every page, as a logo is: decoded once.
  std::string shared = "<< /Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
                       "/BitsPerComponent 8 /Length 256 >>\nstream\n" + std::string(256, '\x20') + "\nendstream";
  PdfPage page{"q 100 0 0 100 50 50 cm /Logo Do Q"};
  page.xobjects = "/Logo 6 0 R";
  WriteFile(dir_.File("shared.pdf"), BuildPdf({page, page, page}, {shared}));
  seen_.clear();
  got = Read(dir_.File("shared.pdf"), true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"", "", "", "logo\n"}));
  EXPECT_EQ(seen_.size(), 1u);

  // Pages of repeats only are passed over; a new picture after them is not.
  PdfPage last = page;
  last.images = {PdfImage{}};
  WriteFile(dir_.File("shared.pdf"), BuildPdf({page, page, page, last}, {shared}));
  seen_.clear();
  got = Read(dir_.File("shared.pdf"), true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"", "", "", "", "logo\n", "logo\n"}));
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(PdfTest, TheTimeBudgetEndsThePictureBeingDecoded) {
  WithRecognizer({"never"});
  // A picture of a million pixels in two inks, whose tint transform runs
  // thousands of operators for each pixel: many seconds of decoding.
  std::string tint = "{ add 2 div";
  for (int i = 0; i < 1000; ++i) tint += " dup mul sqrt";
  tint += " }";
  std::string function = "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /Length " +
                         std::to_string(tint.size()) + " >>\nstream\n" + tint + "\nendstream";
  std::string samples(2000000, '\0');
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 7 % 256);
  std::string packed = Deflate(samples);
  std::string image = "<< /Type /XObject /Subtype /Image /Width 1000 /Height 1000 /ColorSpace [/DeviceN [/A /B] "
                      "/DeviceGray 7 0 R] /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                      std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream";
  PdfPage page{"q 100 0 0 100 50 50 cm /Im Do Q"};
  page.xobjects = "/Im 6 0 R";
  std::string path = dir_.File("tint.pdf");
  WriteFile(path, BuildPdf({page}, {image, function}));
  ScopedEnv budget("SCRIVEL_PDF_TIME_BUDGET_MS", "300");
  auto start = std::chrono::steady_clock::now();
  Read(path, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(log_.Has("notice", "pdf time budget of 300 ms spent on " + path + ": the pictures from page 1 on"));
}

TEST_F(PdfTest, ImagesArriveInTheirOwnColours) {
  WithRecognizer({"seen"});
  auto image = [](const std::string& entries, const std::string& data) {
    return "<< /Type /XObject /Subtype /Image /Width 16 /Height 16 " + entries + " /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  auto rgb = [](const std::string& first, const std::string& rest) {
    std::string data = first;
    for (int i = 1; i < 256; ++i) data += rest;
    return data;
  };
  // A stencil mask's first row: four pixels of 0, then twelve of 1.
  std::string mask = std::string("\x0F\xFF", 2) + std::string(30, '\xFF');
  struct Case {
    const char* what;
    std::string object;
    uint8_t first[3], fifth[3];  // blue, green, red of pixels 0 and 4
  } cases[] = {
      {"rgb", image("/ColorSpace /DeviceRGB /BitsPerComponent 8", rgb("\x10\x20\x30", "\xF0\xE0\xD0")),
       {0x30, 0x20, 0x10}, {0xD0, 0xE0, 0xF0}},
      {"grey", image("/ColorSpace /DeviceGray /BitsPerComponent 8", rgb("\x40", "\xC0")), {0x40, 0x40, 0x40},
       {0xC0, 0xC0, 0xC0}},
      {"indexed", image("/ColorSpace [/Indexed /DeviceRGB 1 <102030F0E0D0>] /BitsPerComponent 8",
                        rgb(std::string(1, '\0'), "\x01")),
       {0x30, 0x20, 0x10}, {0xD0, 0xE0, 0xF0}},
      // Masks come as black ink on white, whatever the fill colour.
      {"mask", image("/ImageMask true /BitsPerComponent 1", mask), {0, 0, 0}, {0xFF, 0xFF, 0xFF}},
      {"inverted mask", image("/ImageMask true /BitsPerComponent 1 /Decode [1 0]", mask), {0xFF, 0xFF, 0xFF},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    PdfPage page{"1 0 0 rg q 100 0 0 100 50 50 cm /Im Do Q"};
    page.xobjects = "/Im 6 0 R";
    WriteFile(dir_.File("colours.pdf"), BuildPdf({page}, {c.object}));
    seen_.clear();
    Read(dir_.File("colours.pdf"), true);
    ASSERT_EQ(seen_.size(), 1u) << c.what;
    const std::string& bmp = seen_[0];
    ASSERT_EQ(bmp.size(), 54u + 16 * 16 * 4) << c.what;
    EXPECT_EQ(bmp[28], 32) << c.what;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(static_cast<uint8_t>(bmp[54 + k]), c.first[k]) << c.what << " first, byte " << k;
      EXPECT_EQ(static_cast<uint8_t>(bmp[54 + 16 + k]), c.fifth[k]) << c.what << " fifth, byte " << k;
    }
  }
}

TEST_F(PdfTest, ReadingTextTellsTheImageObjectsOfAPageWhenItCan) {
  std::string logo = "<< /Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
                     "/BitsPerComponent 8 /Length 256 >>\nstream\n" + std::string(256, '\x20') + "\nendstream";
  auto draws = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "q 10 0 0 10 50 50 cm /Logo Do Q\n";
    return s;
  };
  PdfPage twice{draws(2)}, with_inline{draws(1) + "q 20 0 0 20 0 0 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x01\x02\x03\x04 EI Q"},
      many{draws(65)}, none{TextContent({"words only"})};
  for (PdfPage* p : {&twice, &with_inline, &many, &none}) p->xobjects = "/Logo 6 0 R";
  WriteFile(dir_.File("objects.pdf"), BuildPdf({twice, with_inline, many, none}, {logo}));
  pdf::FPDF_DOCUMENT doc = pdf::FPDF_LoadDocument(dir_.File("objects.pdf").c_str(), nullptr);
  ASSERT_NE(doc, nullptr);
  using Objects = std::vector<std::pair<int, int>>;
  const struct {
    bool known;
    Objects objects;
  } want[] = {{true, {{6, 0}, {6, 0}}}, {false, {}}, {false, {}}, {false, {}}};
  for (int i = 0; i < 4; ++i) {
    pdf::FPDF_PAGE page = pdf::FPDF_LoadPage(doc, i);
    pdf::FPDF_TEXTPAGE text = pdf::FPDFText_LoadPage(page);
    Objects got;
    EXPECT_EQ(pdf::FPDFText_GetImageObjects(text, &got), want[i].known) << "page " << i + 1;
    EXPECT_EQ(got, want[i].objects) << "page " << i + 1;
    EXPECT_EQ(pdf::FPDFText_MayHaveImages(text), i != 3) << "page " << i + 1;
    pdf::FPDFText_ClosePage(text);
    pdf::FPDF_ClosePage(page);
  }
  pdf::FPDF_CloseDocument(doc);
}

TEST_F(PdfTest, PicturesThatCannotHoldALineOfTextAreNotDecoded) {
  WithRecognizer({"seen"});
  const struct {
    int width, height;
    bool handed_over;
  } cases[] = {{10, 10, true}, {9, 40, false}, {40, 9, false}, {800, 10, true}, {810, 10, false}, {10, 810, false}};
  for (const auto& c : cases) {
    seen_.clear();
    std::string path = Write({{"", {PdfImage{c.width, c.height}}}});
    Read(path, true);
    EXPECT_EQ(seen_.size(), c.handed_over ? 1u : 0u) << c.width << " x " << c.height;
  }
}

TEST_F(PdfTest, AnUnreadableImageCostsOnlyItself) {
  WithRecognizer({"fine"});
  PdfImage broken;
  broken.broken = true;
  std::string path = Write({{"", {broken, PdfImage{}}}, {"", {PdfImage{}}}});
  Chunks got = Read(path, true);
  // poppler renders what it can of a damaged image; the others still follow.
  EXPECT_EQ(got.texts, (std::vector<std::string>{"", "", "fine\n", "fine\n", "fine\n"}));
  EXPECT_EQ(seen_.size(), 3u);
}

TEST_F(PdfTest, WithoutARecogniserPicturesAreNotRendered) {
  std::string path = Write({{TextContent({"words"}), {PdfImage{}, PdfImage{}}}});
  Chunks got = Read(path, true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"words\n\n"}));
  EXPECT_EQ(got.nulls, 0);
  EXPECT_FALSE(parser_->Status());
}

TEST_F(PdfTest, AnImageTooLargeForTheBufferIsSkipped) {
  WithRecognizer({"small"});
  PdfImage huge{4800, 4800};  // 23 MB even as 8-bit grey
  std::string path = Write({{"", {huge, PdfImage{}}}});
  Chunks got = Read(path, true);
  EXPECT_TRUE(log_.Has("notice", "no enough buffer for the pdf picture"));
  EXPECT_EQ(got.texts, (std::vector<std::string>{"", "small\n"}));
  EXPECT_EQ(got.nulls, 1);
}

// A page scanned at 300 dpi does not fit the hand-off buffer at 32 bits a
// pixel: it goes over as 8-bit grey.
TEST_F(PdfTest, AScanTooLargeAtFullColourGoesAsGrey) {
  WithRecognizer({"scan"});
  PdfImage a4{2480, 3508};  // 34.8 MB as 32-bit pixels, 8.7 MB as grey
  a4.data = std::string(size_t{2480} * 3508, '\xF0');
  std::string path = Write({{"", {a4}}});
  Chunks got = Read(path, true);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"", "scan\n"}));
  EXPECT_FALSE(log_.Has("notice", "no enough buffer for the pdf picture"));
  ASSERT_EQ(seen_.size(), 1u);
  const std::string& bmp = seen_[0];
  ASSERT_GT(bmp.size(), 54u + 1024u);
  uint16_t bits = 0;
  uint32_t offset = 0;
  std::memcpy(&bits, &bmp[28], 2);
  std::memcpy(&offset, &bmp[10], 4);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(offset, 54u + 1024u);
  EXPECT_EQ(bmp.size(), 54u + 1024u + 2480u * 3508u);
  EXPECT_EQ(static_cast<uint8_t>(bmp[54 + 1024]), 0xF0);  // grey kept
}

TEST_F(PdfTest, BmpFilesFollowTheBitmapFormat) {
  PDFParser reader(&log_);
  std::vector<uint8_t> buffer(4096);
  struct Case {
    int format, stride;
    uint16_t bits;
  };
  for (const Case c : {Case{1, 4, 8}, Case{2, 12, 24}, Case{3, 16, 32}, Case{4, 16, 32}}) {
    pdf::FPDF_BITMAP bitmap = pdf::FPDFBitmap_CreateEx(4, 3, c.format, c.stride);
    std::memset(pdf::FPDFBitmap_GetBuffer(bitmap), 0x5A, static_cast<size_t>(c.stride) * 3);
    int64_t n = reader.DumpBMPFile(bitmap, buffer.data(), static_cast<uint32_t>(buffer.size()));
    pdf::FPDFBitmap_Destroy(bitmap);
    ASSERT_EQ(n, 54 + c.stride * 3) << c.format;
    uint16_t bits;
    uint32_t size, offset;
    std::memcpy(&bits, &buffer[28], 2);
    std::memcpy(&size, &buffer[2], 4);
    std::memcpy(&offset, &buffer[10], 4);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(size, n);
    EXPECT_EQ(offset, 54u);  // no colour table, also for gray
    EXPECT_EQ(buffer[54], 0x5A);
  }
  pdf::FPDF_BITMAP odd = pdf::FPDFBitmap_CreateEx(4, 3, 7, 16);
  EXPECT_EQ(reader.DumpBMPFile(odd, buffer.data(), 4096), 0);
  EXPECT_TRUE(log_.Has("notice", "invalid pdf bmp format"));
  pdf::FPDFBitmap_Destroy(odd);
  // Sizes that overflow 32 bits are refused, not wrapped round.
  pdf::FPDF_BITMAP vast = pdf::FPDFBitmap_CreateEx(0, 0, 4, 0);
  EXPECT_EQ(reader.DumpBMPFile(vast, nullptr, 0), 0);
  pdf::FPDFBitmap_Destroy(vast);
}

TEST_F(PdfTest, BadFilesAreLoggedAndYieldNothing) {
  bool parsed = true;
  WriteFile(dir_.File("not.pdf"), "this is not a pdf at all");
  Read(dir_.File("not.pdf"), true, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "failed to load pdf file " + dir_.File("not.pdf") + ", error: "));

  Read(dir_.File("missing.pdf"), true, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "missing.pdf, error: No such file or directory"));

  Read(std::string(SCRIVEL_FIXTURES) + "/locked.pdf", true, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "locked.pdf, error: Permission denied"));

  std::string whole = BuildPdf({{TextContent({"cut short"})}, {TextContent({"more"})}});
  WriteFile(dir_.File("cut.pdf"), whole.substr(0, whole.size() / 2));
  Chunks got = Read(dir_.File("cut.pdf"), true, &parsed);  // no crash; what survives is poppler's call
  EXPECT_FALSE(parsed && got.texts.empty() && got.nulls == 0 && parser_->Status());
}

TEST_F(PdfTest, OtherParsersHaveNoPictureBuffer) {
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  parser_->GetOcrBuf(&buffer, &size);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(parser_->ParserFromBuf(reinterpret_cast<const uint8_t*>("BM"), 2));
  picture_->GetOcrBuf(&buffer, &size);
  uint8_t* again = nullptr;
  picture_->GetOcrBuf(&again, &size);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(again, buffer);
  EXPECT_EQ(size, 20971520u);
}

}  // namespace
}  // namespace scrivel
