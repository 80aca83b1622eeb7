// Faults met on documents that people and other programs made: one row per
// fault, each on a small fixture of tests/fixtures/realworld/ (made by
// make_realworld.sh), read the way the scanning service reads a file.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "file_parser.h"
#include "test_support.h"

namespace scrivel {
namespace {

using namespace testing;

const std::string kRealWorld = std::string(SCRIVEL_FIXTURES) + "/realworld/";

// Answers every picture with one line; the first picture may take long.
class SlowRecognizer : public FakeRecognizer {
 public:
  // The base class gets the single line that every picture yields. A delay of zero makes this a
  // plain recogniser that answers at once.
  explicit SlowRecognizer(std::chrono::milliseconds first_delay)
      : FakeRecognizer({"Embedded words"}), first_delay_(first_delay) {}
  // The exchange hands the delay to the sleep and leaves zero behind, so the first picture waits
  // and later ones skip the branch. With 1500 ms, one picture alone outlasts a budget of 1000 ms.
  bool ParseFromBuf(const uint8_t* data, uint32_t length) override {
    if (first_delay_.count() > 0) std::this_thread::sleep_for(std::exchange(first_delay_, {}));
    return FakeRecognizer::ParseFromBuf(data, length);
  }

 private:
  std::chrono::milliseconds first_delay_;
};

// When parsing fails the text stays empty, so a row that expects failure lists no strings as
// present.
struct Outcome {
  bool parsed = false;
  std::string text;
};

// Reads one fixture from start to end with a parser and temporary directory of its own, so nothing
// carries over between rows except the caller's log. The directory is declared before the parser
// object and is therefore destroyed after it.
Outcome ReadFixture(const std::string& name, bool ocr, RecordingLogger& log,
                    std::chrono::milliseconds first_picture_delay = {}) {
  TempDir tmp;
  Init();
  CFileParser files(".", tmp.File("").c_str(), &log, std::make_unique<SlowRecognizer>(first_picture_delay));
  files.SetDecompressionLevel(3);
  Outcome out;
  IContentParser* parser = files.GetParserObject((kRealWorld + name).c_str());
  EXPECT_NE(parser, nullptr) << name;
  // EXPECT_NE records the failure but lets the function run on, so this return is what keeps the
  // null pointer from being used.
  if (parser == nullptr) return out;
  errno = EEXIST;  // what some earlier call left: no message may repeat it
  out.parsed = parser->Parse(ocr);
  if (out.parsed) {
    // The guard ends the loop after 100,000 rounds should Status() stay true for good. A null
    // chunk adds no text and does not end the reading, since only Status() decides that.
    for (int guard = 0; parser->Status() && guard < 100000; ++guard) {
      if (const char* chunk = parser->GetText()) out.text += chunk;
    }
  }
  // Reached after a failed parse as well as after a full read.
  parser->Close();
  return out;
}

struct LogWant {
  const char* level;
  std::string text;
};

// One fault and what its fixture must give. The last two members have defaults, so most rows leave
// them out.
struct Row {
  const char* fault;
  const char* fixture;
  bool ocr;
  bool parses;
  std::vector<std::string> present;  // in the text, in this order
  std::vector<std::string> absent;
  std::vector<LogWant> logged;
  std::chrono::milliseconds first_picture_delay{0};
  // Null leaves the variable unset for the row. The row that sets "1000" pairs it with a first
  // picture of 1500 ms, and expects the words of all six pages before the picture's line.
  const char* budget_ms = nullptr;  // SCRIVEL_PDF_TIME_BUDGET_MS for this row
};

TEST(RealWorldDocuments, EachFaultOnItsFixture) {
  // Several rows expect "error: Success" because the parse starts with errno at EEXIST: a refusal
  // that no system call caused must report error 0, not the value left over.
  const Row rows[] = {
      {"archive members glued", "glued.zip", false, true, {"brellivox\nSeven"}, {"brellivoxSeven"}, {}},
      {"footer glued to the picture's text", "footer_picture.doc", true, true, {"quombrel", "\nEmbedded words\n"},
       {"quombrelEmbedded"}, {}},
      {"Word table cell and row marks", "fields.doc", false, true, {"11\t12\t13\t\n21\t22\t23"}, {"\a"}, {}},
      {"Word field codes", "fields.doc", false, true, {"Read the vessandor guide first.", "quombrel page 1"},
       {"HYPERLINK", "PAGE", "\x13", "\x14", "\x15", "\r"}, {}},
      {"Excel numbers through %f", "numbers.xls", false, true, {"\n65\t\n", "\n96.5492857700689\n", "\n0.5\t\n"},
       {"65.000000", "96.549286\n"}, {}},
      {"Word 95 fails without naming it", "word95.doc", false, false, {}, {},
       {{"info", "word95.doc, error: Success, exception: a Word 6.0/95 document, an older form than 97-2003"}}},
      {"Excel 95 fails without naming it", "excel95.xls", false, false, {}, {},
       {{"info", "excel95.xls, error: Success, exception: an Excel 5.0/95 workbook, an older form"}}},
      {"Excel 4 fails without naming it", "excel4.xls", false, false, {}, {},
       {{"info", "excel4.xls, error: Success, exception: an Excel 2.x-4.0 worksheet, an older form"}}},
      {"PowerPoint 95 dual storage read as an empty deck", "ppt95.ppt", false, false, {}, {},
       {{"info", "ppt95.ppt, error: Success, exception: a PowerPoint 95 presentation (with a 97 copy in PP97_DUALSTORAGE)"}}},
      {"PowerPoint 95 read as an empty deck", "ppt95-alone.ppt", false, false, {}, {},
       {{"info", "ppt95-alone.ppt, error: Success, exception: a PowerPoint 95 presentation, an older form"}}},
      {"RAR member lost, symbolic link printed", "rar-compressed.rar", false, true, {"test text document"},
       {"LibarchiveAddingTest.html"},
       {{"info", "member testdir/test.txt of " }, {"info", "read through libarchive's RAR reader"}}},
      // The member's name is Cyrillic UTF-8: without the archive's Unicode flag
      // the plug-in reads its bytes as Latin-1, with it libarchive may not.
      {"RAR member with a non-ASCII name lost", "rar-cyrillic-name.rar", false, true, {"test text document"}, {},
       {{"info", "member testdir/\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.txt of "}}},
      {"RAR member with a Unicode name lost", "rar-unicode-name.rar", false, true, {"test text document"}, {},
       {{"info", "member testdir/\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.txt of "}}},
      {"failure text with a stale errno", "not-compound.doc", false, false, {}, {},
       {{"info", "failed to parse file " + kRealWorld + "not-compound.doc, error: Success, exception: cfb: "}}},
      {"OCR spends the page text's budget", "pages.pdf", true, true,
       {"marrowind1", "marrowind2", "marrowind3", "marrowind4", "marrowind5", "marrowind6", "Embedded words"}, {},
       {{"notice", "the text of every page was read"}}, std::chrono::milliseconds(1500), "1000"},
  };
  // The checks are EXPECTs, so a failing row does not hide those after it, and the trace names the
  // row at fault.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    if (row.budget_ms != nullptr) setenv("SCRIVEL_PDF_TIME_BUDGET_MS", row.budget_ms, 1);
    RecordingLogger log;
    const Outcome out = ReadFixture(row.fixture, row.ocr, log, row.first_picture_delay);
    // Cleared straight after the read, so a budget set for one row cannot cut short the next.
    unsetenv("SCRIVEL_PDF_TIME_BUDGET_MS");
    EXPECT_EQ(out.parsed, row.parses);
    // Each search starts where the last match ended, which enforces the order and keeps matches
    // from overlapping. In the numbers.xls row, the line end closing "\n65\t\n" cannot also open
    // "\n96.5492857700689\n", so the text needs another one between them. A string that is not
    // found leaves the position alone, and the rest are still looked for.
    size_t at = 0;
    for (const auto& want : row.present) {
      const size_t found = out.text.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing " << want << " in:\n" << out.text;
      if (found != std::string::npos) at = found + want.size();
    }
    for (const auto& bad : row.absent) EXPECT_EQ(out.text.find(bad), std::string::npos) << bad << " in:\n" << out.text;
    for (const auto& want : row.logged) EXPECT_TRUE(log.Has(want.level, want.text)) << want.text;
    // This holds for failing rows too: a refused document is logged below "err". "File exists" is
    // the system's text for EEXIST, so finding it would mean a message had picked up the stale
    // errno.
    for (const auto& line : log.lines) {
      EXPECT_NE(line.level, "err") << line.text;
      EXPECT_EQ(line.text.find("File exists"), std::string::npos) << line.text;
    }
  }
}

// scrivel-cat's exit status: a member whose text is missing fails the run,
// the members that were read still print.
TEST(RealWorldDocuments, AMemberThatCannotBeReadFailsTheRun) {
  TempDir dir;
  WriteFile(dir.File("a.txt"), "alpha member text\n");
  WriteFile(dir.File("b.txt"), "bravo member text\n");
  // Level 0 stores the members uncompressed, so their text can be found and altered in the
  // archive's bytes. Changing directory first keeps the member names bare, as the expected message
  // has "member a.txt of".
  ASSERT_EQ(std::system(("cd " + dir.File("") + " && zip -q -0 t.zip a.txt b.txt").c_str()), 0);
  std::string bytes = ReadFile(dir.File("t.zip"));
  const size_t at = bytes.find("alpha");
  ASSERT_NE(at, std::string::npos);
  // One byte replaces another, so sizes and offsets in the archive still hold and only the
  // checksum of a.txt is wrong.
  bytes[at] = 'A';  // the stored CRC no longer fits
  WriteFile(dir.File("t.zip"), bytes);
  const std::string command = std::string(SCRIVEL_CAT) + " --no-ocr --tmp " + dir.File("") + " " + dir.File("t.zip");
  // Errors go to a file so that the captured output holds just the printed text and the exit
  // status, which echo adds as its last line.
  const std::string out = Shell(command + " 2>" + dir.File("err.txt") + "; echo \"rc=$?\"");
  EXPECT_NE(out.find("bravo member text"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  const std::string err = ReadFile(dir.File("err.txt"));
  EXPECT_NE(err.find("member a.txt of " + dir.File("t.zip") + " cannot be extracted"), std::string::npos) << err;
  EXPECT_NE(err.find("read with errors, some text is missing"), std::string::npos) << err;
}

}  // namespace
}  // namespace scrivel
