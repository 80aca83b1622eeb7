/*
 * Runs the Word, Excel and PowerPoint readers over real documents and over compound files built
 * byte by byte, and compares the text and the pictures they give. The fixture makes the three
 * readers around one picture parser, whose fake recogniser records the picture bytes it is handed;
 * Read then picks a reader by type and collects its chunks. Real documents are checked against
 * command-line tools, or against known words where no tool helps. The built files go through small
 * helpers that write record headers around given bytes, so limits and broken structures can be
 * placed exactly. The last test works on drawing records in memory, without a compound file.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "office97/office97_factory.h"
#include "office97_support.h"

namespace scrivel {
namespace {

using namespace testing;

// Owns a recogniser-backed picture parser and the three readers that are given a plain pointer to
// it. Members are destroyed in reverse order of declaration, so the readers go before the picture
// parser, and that goes before the list and the log it was given.
class Office97Test : public ::testing::Test {
 protected:
  Office97Test() { WithRecognizer({"picture line"}); }

  void WithRecognizer(std::vector<std::string> lines) {
    // The readers were made with a pointer to the old picture parser, so they have to go before it
    // is replaced below.
    doc_.reset();
    xls_.reset();
    ppt_.reset();
    // The recogniser gets the address of seen_, so clearing the list between cases is enough; the
    // parsers need not be rebuilt.
    picture_ = std::make_unique<COcrContentParser>(".", &log_, std::make_unique<FakeRecognizer>(lines, &seen_));
    doc_ = MakeDocContentParser(picture_.get(), &log_);
    xls_ = MakeXlsContentParser(picture_.get(), &log_);
    ppt_ = MakePptContentParser(picture_.get(), &log_);
  }

  Chunks Read(const std::string& path, FileType type, bool ocr = false, bool* parsed = nullptr) {
    // Whatever is neither Doc nor Xls goes to the PowerPoint reader, so a wrong type is not
    // noticed here.
    ContentParser& parser = type == Doc ? *doc_ : type == Xls ? *xls_ : *ppt_;
    return ParseAndRead(parser, path, type, ocr, parsed);
  }

  TempDir dir_;
  RecordingLogger log_;
  std::vector<std::string> seen_;  // pictures handed to the recogniser
  std::unique_ptr<COcrContentParser> picture_;
  std::unique_ptr<ContentParser> doc_, xls_, ppt_;
};

// --- LibreOffice documents against the command-line readers ---

TEST_F(Office97Test, LongWordDocumentMatchesAntiwordAndCatdoc) {
  if (!HaveTool("antiword") || !HaveTool("catdoc")) GTEST_SKIP() << "antiword and catdoc (scripts/packages)";
  const std::string path = kOffice97Fixtures + "/long.doc";
  Chunks text = Read(path, Doc);
  // LibreOffice writes the whole body as one piece, far longer than one part.
  EXPECT_GT(text.Joined().size(), 45000u);
  EXPECT_GT(text.texts.size(), 1u);
  // The tools place line breaks and cell marks differently, so the comparison is by words and not
  // by raw text.
  auto ours = LooseWords(text.Joined());
  EXPECT_TRUE(SameWords(ours, LooseWords(Shell("antiword -w 0 '" + path + "'"))));
  EXPECT_TRUE(SameWords(ours, LooseWords(Shell("catdoc -d utf-8 '" + path + "'"))));
  // Checked on its own, so the accents, quotation marks and euro sign are proved without relying
  // on either tool.
  EXPECT_NE(text.Joined().find("café naïve “quoted” €7."), std::string::npos);
}

TEST_F(Office97Test, SheetMatchesXls2csv) {
  if (!HaveTool("xls2csv")) GTEST_SKIP() << "xls2csv (catdoc, scripts/packages)";
  const std::string path = kOffice97Fixtures + "/sheet.xls";
  Chunks text = Read(path, Xls);
  // LooseWords turns commas into spaces, which removes the separators of the CSV output and the
  // commas inside cells alike.
  EXPECT_TRUE(SameWords(LooseWords(text.Joined()), LooseWords(Shell("xls2csv -q 0 -d utf-8 '" + path + "'"))));
  // Numbers, formula results and text of the same row, in cell order.
  EXPECT_NE(text.Joined().find("Grüße 3\n9\t3.75\t\n33.75\nnote 3, with comma\n"), std::string::npos);
  EXPECT_NE(text.Joined().find("Sum\n2460\n83025\n"), std::string::npos);  // formula results
  EXPECT_NE(text.Joined().find("word1299\n"), std::string::npos);  // a string continued over records
}

TEST_F(Office97Test, DeckGivesSlidesThenNotesInOrder) {
  // catppt prints nothing for LibreOffice's presentations (their text lies in
  // the drawings' text boxes); the expectation is the source deck.fodp, which
  // LibreOffice reads back from deck.ppt with the same words.
  Chunks text = Read(Fixture(dir_, "deck.ppt"), Ppt);
  auto ours = LooseWords(text.Joined());
  auto expected = Words(
      "Quarterly roadmap review Ship the scanner Grow the café network Risks and 风险 mitigation Thanks for "
      "listening Speaker note one: mention the budget Speaker note two: ask for questions");
  // Guards the subtraction below: with fewer words than expected, the start of the range would lie
  // before the beginning of the list.
  ASSERT_GE(ours.size(), expected.size());
  // Only the tail is compared, because the master's placeholder text stands in front of the slides
  // and notes.
  EXPECT_TRUE(SameWords(std::vector<std::string>(ours.end() - static_cast<long>(expected.size()), ours.end()),
                        expected));
  // The master's placeholders come first, in stream order.
  EXPECT_EQ(text.texts.front(), "Click to edit the title text format\n");
}

TEST_F(Office97Test, EmbeddedPicturesReachThePictureParserUnchanged) {
  const std::string png = ReadFile(kOffice97Fixtures + "/picture.png");
  const std::string jpg = ReadFile(kOffice97Fixtures + "/picture.jpg");
  struct Case {
    const char* name;
    FileType type;
    const char* text;
  } cases[] = {{"pictures.doc", Doc, "Closing words in 中文 and Ελληνικά."},
               {"pictures.xls", Xls, "Sheet with two pictures\n"},
               {"pictures.ppt", Ppt, "Slide with two pictures\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    Chunks all = Read(Fixture(dir_, c.name), c.type, true);
    EXPECT_NE(all.Joined().find(c.text), std::string::npos);
    std::vector<std::string> got = seen_;
    // Both lists are sorted because the order of the pictures is not part of what is tested; their
    // bytes must match exactly.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want{png, jpg};
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << got.size() << " pictures";
    // Text first, then one recognised line per picture.
    ASSERT_GE(all.texts.size(), 2u);
    EXPECT_EQ(all.texts.back(), "picture line\n");
    EXPECT_EQ(all.texts[all.texts.size() - 2], "picture line\n");
    // Without the OCR flag no picture is read.
    seen_.clear();
    Chunks text = Read(Fixture(dir_, c.name), c.type, false);
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(text.Joined().find("picture line"), std::string::npos);
  }
}

// --- Excel records ---

std::string Record(uint16_t type, const std::string& data) {
  // A record is its type and its length, two bytes each with the low byte first, and then the
  // data. The length field has 16 bits, so data must stay below 65536 bytes.
  return Le<uint16_t>(type) + Le<uint16_t>(static_cast<uint16_t>(data.size())) + data;
}
const std::string kCell = std::string(6, '\0');  // row, column, format
// The low two bits of an RK value say how to read the rest: bit 0 means divided by 100, and bit 1
// means a whole number in the upper 30 bits, otherwise the top of a double.
std::string Rk(uint32_t rk) { return Record(0x027E, kCell + Le(rk)); }
std::string Number(double v) { return Record(0x0203, kCell + Le(v)); }
// The cell is followed by the eight-byte cached result; the eight zero bytes after it include the
// length of an empty expression.
std::string Formula(const std::string& value) { return Record(0x0006, kCell + value + std::string(8, '\0')); }
std::string Special(uint8_t kind, uint8_t value) {
  // A cached result that is not a number is marked by 0xFFFF in its last two bytes; the first byte
  // then tells the kind and the third holds the value. The brace list is needed because a plain
  // literal would end at the first zero.
  return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0} + "\xFF\xFF";
}
std::string Art(uint16_t ver_instance, uint16_t type, const std::string& data) {
  // A drawing record starts with eight bytes: version and instance packed in two, the type in two,
  // and the length of what follows in four. The same header is used by the PowerPoint records.
  return Le(ver_instance) + Le(type) + Le(static_cast<uint32_t>(data.size())) + data;
}

TEST_F(Office97Test, ExcelCellsGiveTheirValues) {
  // The upper half of the double 1.5. Its low two bits are clear, so as an RK value it is neither
  // a whole number nor divided by 100. By contrast 12345u << 2 | 3 sets both bits and reads as
  // 12345 / 100 = 123.45.
  uint32_t one_and_a_half = 0x3FF80000;
  // Some records depend on others. LABELSST holds an index into the string table, so asking for 1
  // and then 0 gives "second" before "first". The continued string has six characters: three in
  // the first record, then a new flag byte that switches the remaining three to 16 bits. A formula
  // with a string result takes its text from the STRING record after it. In BOOLERR the second
  // byte chooses between a boolean and an error code.
  struct Case {
    const char* what;
    std::string records;
    std::string text;
  } cases[] = {
      {"RK integer", Rk(static_cast<uint32_t>(-1) << 2 | 2), "-1\t\n"},
      {"RK integer x100", Rk(12345u << 2 | 3), "123.45\t\n"},
      {"RK double", Rk(one_and_a_half), "1.5\t\n"},
      {"NUMBER", Number(3), "3\n"},
      {"NUMBER with many digits", Number(96.5492857700689), "96.5492857700689\n"},
      {"NUMBER tenth", Number(0.1), "0.1\n"},
      // As the General format shows them: whole numbers in full below 10^15,
      // others with 15 significant digits.
      {"NUMBER million", Number(1000000) + Number(900000) + Number(-123456789012345), "1000000\n900000\n-123456789012345\n"},
      {"NUMBER of 17 digits", Number(1419373.4702742293), "1419373.47027423\n"},
      {"NUMBER large and small", Number(1e15) + Number(0.00001) + Number(-0.0), "1e+15\n1e-05\n0\n"},
      {"RK double million", Rk(0x412E8480), "1000000\t\n"},
      {"MULRK", Record(0x00BD, Le<uint32_t>(0) + Le<uint16_t>(0) + Le(7u << 2 | 2) + Le<uint16_t>(0) +
                                   Le(one_and_a_half) + Le<uint16_t>(1)),
       "7\t1.5\t\n"},
      {"LABEL 8-bit", Record(0x0204, kCell + Le<uint16_t>(6) + '\0' + "caf\xE9 \x80"), "café €\n"},
      {"LABEL 16-bit", Record(0x0204, kCell + Le<uint16_t>(2) + '\x01' + Utf16(u"风险")), "风险\n"},
      {"LABELSST", Record(0x00FC, Le<int32_t>(2) + Le<int32_t>(2) + Le<uint16_t>(5) + '\0' + "first" +
                                     Le<uint16_t>(6) + '\0' + "second") +
                       Record(0x00FD, kCell + Le<uint32_t>(1)) + Record(0x00FD, kCell + Le<uint32_t>(0)),
       "second\nfirst\n"},
      {"SST string continued 16-bit",
       Record(0x00FC, Le<int32_t>(1) + Le<int32_t>(1) + Le<uint16_t>(6) + '\0' + "abc") +
           Record(0x003C, '\x01' + Utf16(u"déf")) + Record(0x00FD, kCell + Le<uint32_t>(0)),
       "abcdéf\n"},
      {"FORMULA number", Formula(Le(2.5)), "2.5\n"},
      {"FORMULA string", Formula(Special(0, 0)) + Record(0x0207, Le<uint16_t>(4) + '\0' + "text"), "text\n"},
      {"FORMULA boolean", Formula(Special(1, 1)), "TRUE\n"},
      {"BOOLERR", Record(0x0205, kCell + '\0' + '\0') + Record(0x0205, kCell + '\x07' + '\x01'),
       "FALSE\n#DIV/0!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool parsed = false;
    Chunks text = Read(MakeCfb(dir_, "cells.xls", {{"Workbook", c.records}}), Xls, false, &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(text.Joined(), c.text);
  }
}

// Numbers, formula results (numbers, strings, booleans and the errors
// LibreOffice caches for #N/A, #DIV/0! and a broken reference) against xlrd.
TEST_F(Office97Test, CellsMatchXlrd) {
  // The import prints nothing when it works, so the output is exactly "ok"; any error text makes
  // it differ and skips the test.
  if (Shell("/usr/bin/python3 -c 'import xlrd' 2>&1 && echo ok") != "ok\n") GTEST_SKIP() << "python3-xlrd (scripts/packages)";
  const std::string path = kOffice97Fixtures + "/formulas.xls";
  Chunks text = Read(path, Xls);
  // Words are compared exactly here, without the tolerance for numbers, so the digits shown have
  // to agree with the script's as well.
  EXPECT_EQ(Words(text.Joined()), Words(Shell("/usr/bin/python3 " SCRIVEL_TESTS "/xlrd_cells.py '" + path + "'")));
  EXPECT_NE(text.Joined().find("#REF!"), std::string::npos);
}

TEST_F(Office97Test, LargeNumbersNeedNoFixedBuffer) {
  // Written out in full, these values would have 309 digits before the decimal point; the exponent
  // form keeps them short.
  Chunks text = Read(MakeCfb(dir_, "big.xls", {{"Workbook", Number(1e308) + Number(-1.7976931348623157e308)}}), Xls);
  ASSERT_EQ(text.texts.size(), 2u);
  EXPECT_EQ(text.texts[0], "1e+308\n");
  EXPECT_EQ(text.texts[1], "-1.79769313486232e+308\n");
}

TEST_F(Office97Test, DrawingGroupsCostOnlyTheirPictures) {
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(3000, 'p');
  // 0x6E00 announces one 16-byte identifier, then comes one tag byte, and the picture itself
  // starts 17 bytes into the data.
  const std::string blip = Art(0x6E00, 0xF01E, std::string(16, 'u') + '\xFF' + png);
  // An entry has 36 fixed bytes, and the picture record follows inside the same entry.
  const std::string fbse = Art(0x0062, 0xF007, std::string(36, '\0') + blip);
  const std::string fdgg = Art(0, 0xF006, std::string(16, '\0'));
  const std::string opt = Art(0x0003, 0xF00B, std::string(6, '\0'));
  auto group = [](const std::string& dgg) {
    // The picture crosses from the drawing-group record into a CONTINUE.
    if (dgg.size() <= 100) return Record(0x00EB, dgg);
    // In the first case the headers and fixed parts before the picture record take 8 + 24 + 14 + 8
    // + 8 + 36 = 98 bytes, so the cut at 100 falls inside that record's own eight-byte header. The
    // reader has to join the pieces for the header as well as for the picture.
    return Record(0x00EB, dgg.substr(0, 100)) + Record(0x003C, dgg.substr(100));
  };
  const std::string text = Record(0x0204, kCell + Le<uint16_t>(4) + '\0' + "kept");
  struct Case {
    const char* what;
    std::string workbook;
    size_t pictures;
  } cases[] = {
      {"store after an OPT", group(Art(0xF, 0xF000, fdgg + opt + Art(0x1F, 0xF001, fbse))), 1},
      {"no store (LibreOffice, plain sheet)", group(Art(0xF, 0xF000, fdgg + opt)), 0},
      {"not a drawing group", Record(0x00EB, std::string(40, 'x')), 0},
      {"store entry pointing at a delay stream", group(Art(0xF, 0xF000, fdgg + Art(0x1F, 0xF001,
                                                          Art(0x0062, 0xF007, std::string(36, '\0'))))), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    bool parsed = false;
    Chunks all = Read(MakeCfb(dir_, "art.xls", {{"Workbook", c.workbook + text}}), Xls, true, &parsed);
    EXPECT_TRUE(parsed);
    // The cell follows the drawing group in the stream, so finding its text shows that the reader
    // came out of the group at the right place, even when the group was not valid.
    EXPECT_EQ(all.texts.front(), "kept\n");
    // An assertion and not an expectation, because the element read below must exist.
    ASSERT_EQ(seen_.size(), c.pictures);
    if (c.pictures == 1) {
      EXPECT_EQ(seen_[0], png);
    }
  }
}

TEST_F(Office97Test, ExcelRecordLimitsAndMissingWorkbook) {
  // Starts as true so that the check below proves the value was set to false. The tests that
  // expect success start from false for the same reason.
  bool parsed = true;
  // The compound file itself is sound but has no stream called Workbook, and that counts as
  // corruption.
  Read(MakeCfb(dir_, "none.xls", {{"Sheet", Number(1)}}), Xls, false, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "none.xls, error: Success, exception: File corrupted"));
  // A record of 8224 bytes is read; 8225 is corruption.
  Chunks text = Read(MakeCfb(dir_, "r.xls", {{"Workbook", Record(0x0001, std::string(8224, 'x')) + Number(1)}}),
                     Xls, false, &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(text.Joined(), "1\n");
  Read(MakeCfb(dir_, "r.xls", {{"Workbook", Record(0x0001, std::string(8225, 'x')) + Number(1)}}), Xls, false,
       &parsed);
  EXPECT_FALSE(parsed);
}

// --- Word documents ---

struct DocSpec {
  std::string text;  // stored text of the one piece
  // Counts characters, or 16-bit units for uncompressed text, and not bytes; it ends up in the
  // piece table and in the header's count.
  uint32_t chars = 0;
  bool compressed = true;
  uint16_t flags = 0x0200;  // fWhichTblStm: the table is 1Table
  bool bad_page = false;    // a character page with 126 runs
  bool chpx_past_page = false;  // a character page whose one run's Chpx ends past byte 511
  uint32_t ccp_extra = 0;   // makes ccpText disagree with the piece table
  std::string dgg;          // drawing group with the floating pictures' store
};

// WordDocument: the FIB in the first 1024 bytes, a character page at 1024,
// the text from 1536 on. 1Table: the piece table, then the PlcBteChpx.
Streams WordStreams(const DocSpec& d) {
  std::string fib(1536, '\0');
  // Replaces bytes in place, so the header keeps its 1536 bytes and the text behind it keeps its
  // offset.
  auto put = [&fib](size_t at, const std::string& bytes) { fib.replace(at, bytes.size(), bytes); };
  put(10, Le(d.flags));
  put(76, Le(d.chars + d.ccp_extra));
  put(418, Le<uint32_t>(0));
  // The piece table's size: 1 marker byte, 4 for the length, two 4-byte character positions and
  // one 8-byte piece descriptor make 21. The length stored inside the table is the last 16 of
  // these.
  put(422, Le<uint32_t>(21));
  // For one-byte text, bit 30 is set and the offset is stored doubled: 1536 becomes 3072 |
  // 0x40000000, and a reader halves it again. Two-byte text stores 1536 as it is.
  const uint32_t fc = d.compressed ? (1536u * 2) | 0x40000000u : 1536u;
  std::string table = '\x02' + Le<uint32_t>(16) + Le<uint32_t>(0) + Le(d.chars) + Le<uint16_t>(0) + Le(fc) +
                      Le<uint16_t>(0);
  if (d.bad_page || d.chpx_past_page) {
    // The offset is taken before anything is appended, so it points at the bytes added below: 21
    // here, just behind the piece table.
    put(250, Le<uint32_t>(static_cast<uint32_t>(table.size())));
    put(254, Le<uint32_t>(12));
    // Two text offsets around a single run of pages, then the page number. Pages are 512 bytes
    // long, so page 2 starts at byte 1024.
    table += Le<uint32_t>(1536) + Le<uint32_t>(1536 + d.chars) + Le<uint32_t>(2);
    // The last byte of a character page holds its number of runs. With 126 runs, the offsets and
    // the index bytes would need 127 * 4 + 126 = 634 bytes, more than the page has.
    fib[1023 + 512] = d.bad_page ? 126 : 1;
  }
  if (d.chpx_past_page) {
    // With one run, the two text offsets fill bytes 0 to 7 and byte 8 locates the Chpx in units of
    // two bytes: 250 * 2 = 500.
    fib[1024 + 8] = static_cast<char>(250);  // the Chpx at byte 500
    fib[1024 + 500] = 20;                    // and 20 bytes long: to byte 520
  }
  if (!d.dgg.empty()) {
    put(554, Le<uint32_t>(static_cast<uint32_t>(table.size())));
    put(558, Le<uint32_t>(static_cast<uint32_t>(d.dgg.size())));
    table += d.dgg;
  }
  // The table is stored as 1Table whatever the flags say, so clearing the flag makes the header
  // point at a stream that is not there.
  return {{"WordDocument", fib + d.text}, {"1Table", table}, {"Data", std::string(100, '\0')}};
}

TEST_F(Office97Test, WordPiecesConvertTheirCodePageAndComeInParts) {
  {
    SCOPED_TRACE("compressed cp1252");
    DocSpec d{"caf\xE9 \x80 ok\r", 10};
    // The bytes E9 and 80 are é and € in code page 1252, and the paragraph mark \r comes out as a
    // line break.
    EXPECT_EQ(Read(MakeCfb(dir_, "c.doc", WordStreams(d)), Doc).Joined(), "café € ok\n");
  }
  {
    // 40958 units, a surrogate pair across the part boundary, then "b".
    SCOPED_TRACE("long UTF-16 piece");
    std::u16string text(40958, u'a');
    // One pair of units and a final letter, 40961 units in all. Converting the halves of the pair
    // separately would not give the four bytes F0 9F 98 80 expected below.
    text += u"\U0001F600b";
    DocSpec d{Utf16(text), static_cast<uint32_t>(text.size()), false};
    Chunks got = Read(MakeCfb(dir_, "w.doc", WordStreams(d)), Doc);
    EXPECT_EQ(got.texts.size(), 2u);
    EXPECT_EQ(got.Joined(), std::string(40958, 'a') + "\xF0\x9F\x98\x80" + "b");
  }
  {
    SCOPED_TRACE("a character page with too many runs costs only pictures");
    DocSpec d{"plain", 5};
    d.bad_page = true;
    bool parsed = false;
    EXPECT_EQ(Read(MakeCfb(dir_, "p.doc", WordStreams(d)), Doc, true, &parsed).Joined(), "plain");
    EXPECT_TRUE(parsed);
    // The 2 is the page number that WordStreams writes. This fault is logged and passed over,
    // whereas a Chpx that runs past its page fails the whole parse, as
    // WordRefusesEncryptedAndBrokenPieceTables shows.
    EXPECT_TRUE(log_.Has("info", "failed to read doc character page 2"));
  }
}

TEST_F(Office97Test, ABadWordPictureEntryCostsOnlyThatPicture) {
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(200, 'w');
  const std::string good = Art(0x0062, 0xF007, std::string(36, '\0') + Art(0x6E00, 0xF01E, std::string(17, 'u') + png));
  // The entry has 20 bytes where the fixed part needs 36.
  const std::string bad = Art(0x0062, 0xF007, std::string(20, '\0'));  // fixed part longer than the entry
  DocSpec d{"words", 5};
  // The bad entry comes first, so the good one is reached only if the reader steps on by the
  // length in the bad entry's header.
  d.dgg = Art(0xF, 0xF000, Art(0, 0xF006, std::string(16, '\0')) + Art(0x1F, 0xF001, bad + good));
  Chunks all = Read(MakeCfb(dir_, "f.doc", WordStreams(d)), Doc, true);
  EXPECT_EQ(all.Joined(), "words\npicture line\n");  // the picture's line starts a line of its own
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], png);
  EXPECT_TRUE(log_.Has("info", "failed to read doc picture entry"));
}

TEST_F(Office97Test, WordRefusesEncryptedAndBrokenPieceTables) {
  DocSpec encrypted{"secret", 6};
  // Bit 0x0100 of the flags marks the document as encrypted; the text itself is left readable, so
  // the refusal comes from the flag.
  encrypted.flags |= 0x0100;
  DocSpec wrong_count{"text", 4};
  // The header now claims 5 characters while the piece table ends at 4.
  wrong_count.ccp_extra = 1;
  DocSpec zero_table{"text", 4};
  zero_table.flags = 0;  // points at 0Table, which is missing
  DocSpec chpx{"text", 4};
  chpx.chpx_past_page = true;
  for (const DocSpec* d : {&encrypted, &wrong_count, &zero_table, &chpx}) {
    bool parsed = true;
    // Without this, the message of an earlier case would satisfy the check for a later one, since
    // all of them use the same file name.
    log_.lines.clear();
    Read(MakeCfb(dir_, "bad.doc", WordStreams(*d)), Doc, false, &parsed);
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(log_.Has("info", "failed to parse file " + dir_.File("bad.doc") + ", error: Success, exception: File corrupted"));
  }
}

// --- PowerPoint records ---

std::string Container(uint16_t type, const std::string& children) { return Art(0x000F, type, children); }
// Text lies in an atom of type 0x0FA0 as UTF-16; the cases below also use 0x0FA8, which holds one
// byte per character, so that 0x92 has to be converted to ’.
std::string TextBox(const std::u16string& text) { return Container(0xF00D, Art(0, 0x0FA0, Utf16(text))); }

TEST_F(Office97Test, PowerPointWalkIsBoundedAndKeepsWhatItFound) {
  auto nest = [](std::string inner, int depth) {
    // Each round wraps everything so far in one more header of eight bytes, so 5000 rounds give a
    // small file that would still exhaust a careless recursive walk.
    for (int i = 0; i < depth; ++i) inner = Container(0x03E8, inner);
    return inner;
  };
  // In the overrunning case a child claims 1000 bytes where four remain. The text before it is
  // kept, the long atom behind it gives nothing, and Parse still succeeds. The last case shows
  // that a CString counts by its container: taken under 0x0FD9, ignored under 0x03E8.
  struct Case {
    const char* what;
    std::string stream;
    std::string text;
  } cases[] = {
      {"text box ten containers deep", nest(TextBox(u"deep") + Container(0xF00D, Art(0, 0x0FA8, "b\x92z")), 10),
       "deep\nb’z\n"},
      {"nesting beyond the depth limit", nest(TextBox(u"too deep"), 5000), ""},
      {"a child overrunning its container",
       Container(0x03E8, TextBox(u"kept") + Le<uint16_t>(0xF) + Le<uint16_t>(0x03F0) + Le<uint32_t>(1000) +
                             std::string(4, '\0')) +
           Art(0, 0x0FA0, std::string(1000, 'x')),
       "kept\n"},
      {"headers and footers keep their CString",
       Container(0x0FD9, Art(0, 0x0FBA, Utf16(u"footer"))) + Container(0x03E8, Art(0, 0x0FBA, Utf16(u"no"))),
       "footer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool parsed = false;
    Chunks text = Read(MakeCfb(dir_, "deck.ppt", {{"PowerPoint Document", c.stream}}), Ppt, false, &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(text.Joined(), c.text);
  }
}

TEST_F(Office97Test, PowerPointPicturesSkipRecordsNotTaken) {
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(500, 'q');
  const std::string pictures =
      Art(0, 0xF020, std::string(10, 'n')) + Art(0x6E00, 0xF01E, std::string(16, 'u') + '\xFF' + png);
  Streams streams = {{"PowerPoint Document", TextBox(u"slide")}, {"Pictures", pictures}};
  Chunks all = Read(MakeCfb(dir_, "pic.ppt", streams), Ppt, true);
  EXPECT_EQ(all.Joined(), "slide\npicture line\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], png);
  // An empty Pictures stream means no pictures.
  bool parsed = false;
  seen_.clear();
  // Keeps the stream but empties it, which is different from having no Pictures stream.
  streams[1].second.clear();
  EXPECT_EQ(Read(MakeCfb(dir_, "pic.ppt", streams), Ppt, true, &parsed).Joined(), "slide\n");
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace scrivel

namespace scrivel {
namespace {

using namespace testing;

// A stream held in memory; Seek switches to the delay stream's bytes.
class MemoryReader : public CFB::OLEReader {
 public:
  MemoryReader(std::string main, std::string delay) : main_(std::move(main)), delay_(std::move(delay)) {}
  void MustReadFile(char* buf, size_t n) override {
    // A short read throws the same exception as a damaged file, which the last check of the test
    // below relies on.
    if (pos_ + n > data_->size()) throw CFB::FileCorrupted();
    std::memcpy(buf, data_->data() + pos_, n);
    pos_ += n;
  }
  // The entry is ignored: any Seek means the delay stream, and the offset counts from its start.
  void Seek(const CFB::COMPOUND_FILE_ENTRY*, size_t offset) override {
    data_ = &delay_;
    pos_ = offset;
  }
  void Advance(size_t n) override {
    if (pos_ + n > data_->size()) throw std::out_of_range("advance");
    pos_ += n;
  }
  size_t pos() const { return pos_; }

 private:
  std::string main_, delay_;
  // Points into this very object, so a copied reader would go on reading the strings of the one it
  // was copied from.
  const std::string* data_ = &main_;
  size_t pos_ = 0;
};

TEST(OfficeArtBlocks, SayWhereEachPictureLies) {
  // The 36 fixed bytes of a store entry, with the offset into the delay stream at byte 28.
  const std::string fbse_fixed = std::string(28, '\0') + Le<uint32_t>(10) + std::string(4, '\0');  // foDelay 10
  // The expected offset and size are written as sums of their parts: header 8, identifiers 16 or
  // 32, then 1 tag byte for a PNG or 34 bytes for an EMF. Two identifiers in a record of 100 give
  // offset 8 + 32 + 1 = 41 and size 100 - 33 = 67. Kind 0 is a picture in this stream, 2 one in
  // the delay stream, 1 a record not taken and -1 no picture record at all.
  struct Case {
    const char* what;
    std::string block;
    BlipLocation want;
  } cases[] = {
      {"PNG, two identifiers", Art(0x6E10, 0xF01E, std::string(100, 'x')), {8 + 32 + 1, 100 - 33, 0}},
      {"PNG, one identifier", Art(0x6E00, 0xF01E, std::string(100, 'x')), {8 + 16 + 1, 100 - 17, 0}},
      {"EMF, one identifier", Art(0x3D40, 0xF01A, std::string(100, 'x')), {8 + 16 + 34, 100 - 50, 0}},
      {"a picture not taken", Art(0, 0xF020, std::string(20, 'x')), {8, 20, 1}},
      {"not a picture record", Art(0xF, 0xF000, std::string(20, 'x')), {8, 20, -1}},
      {"store entry with its picture", Art(2, 0xF007, fbse_fixed + Art(0x6E00, 0xF01E, std::string(40, 'x'))),
       {44 + 8 + 17, 40 - 17, 0}},
      {"store entry pointing into the delay stream", Art(2, 0xF007, fbse_fixed), {10 + 8 + 17, 30 - 17, 2}},
  };
  // Ten filler bytes put the record at the offset the entry names, so the picture starts at 10 + 8
  // + 17 = 35 and has 30 - 17 = 13 bytes.
  const std::string delay = std::string(10, 'd') + Art(0x6E00, 0xF01E, std::string(30, 'y'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader reader(c.block, delay);
    CFB::COMPOUND_FILE_ENTRY entry{};
    BlipLocation got = OfficeArtHelper::ExtractPictureFromBStoreBlock(&reader, &entry);
    EXPECT_EQ(got.offset, c.want.offset);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.kind, c.want.kind);
    if (got.kind == 0 || got.kind == 2) {
      // A caller can read the picture straight away without seeking; for the other kinds the
      // position is not checked.
      EXPECT_EQ(reader.pos(), static_cast<size_t>(got.offset));  // at the first byte of the picture
    }
  }
  // A store entry whose fixed part overruns it, and a picture record too
  // short for its own fields (a negative size), are refused.
  for (const std::string& bad : {Art(2, 0xF007, std::string(30, '\0')), Art(0x6E00, 0xF01E, std::string(10, 'x'))}) {
    MemoryReader reader(bad, delay);
    // The first block has 30 bytes for a fixed part of 36; the second would give a size of 10 - 17
    // = -7.
    EXPECT_THROW(OfficeArtHelper::ExtractPictureFromBStoreBlock(&reader, nullptr), CFB::FileCorrupted);
  }
}

}  // namespace
}  // namespace scrivel
