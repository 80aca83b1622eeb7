/*
 * Tests how text and pictures are extracted from Office packages, partly on fixture documents but
 * mostly on small zip packages built from XML strings. Free helpers write the content type list,
 * the picture relationships and a body; the fixture zips them, runs the parser on the result and
 * collects the chunks it hands out. Tests then compare the joined text or the chunk sequence, the
 * log lines, and the picture bytes that reached the recognizer. The log and the list of seen
 * pictures carry over from one read to the next within a test, so they are cleared where a later
 * check needs them empty.
 */
#include <gtest/gtest.h>

#include "ooxml_parser.h"
#include "test_support.h"

namespace scrivel {
namespace {

using namespace testing;

const char kMain[] = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
const char kHeader[] = "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml";
const char kFooter[] = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml";
const char kImageRel[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// Overrides are written in the order given, which matters because the parser reads parts in that
// order. The defaults string is raw XML placed before them. Nothing is escaped, so a part name or
// type holding an apostrophe or a markup character would break the list.
std::string ContentTypes(const std::vector<std::pair<std::string, std::string>>& overrides,
                         const std::string& defaults = "") {
  std::string x = "<?xml version='1.0'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>" +
                  defaults;
  for (const auto& [part, type] : overrides) x += "<Override PartName='" + part + "' ContentType='" + type + "'/>";
  return x + "</Types>";
}

// Ids run r1, r2 and so on, one per entry, so a target given twice becomes two relationships that
// differ in id alone. Targets go in unescaped and unresolved, which lets a test pass relative,
// absolute or dangling ones.
std::string Rels(const std::vector<std::string>& image_targets) {
  std::string x = "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>";
  int id = 1;
  for (const auto& t : image_targets) {
    x += "<Relationship Id='r" + std::to_string(id++) + "' Type='" + kImageRel + "' Target='" + t + "'/>";
  }
  return x + "</Relationships>";
}

// Gives each string one paragraph with a single run. The strings are pasted in as XML, so they
// must be well formed. Header and footer parts use it too: it is the Override type, not the root
// element, that sets them apart in these tests.
std::string Body(const std::vector<std::string>& paragraphs) {
  std::string x = "<w:document xmlns:w='w'><w:body>";
  for (const auto& p : paragraphs) x += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return x + "</w:body></w:document>";
}

class OoxmlTest : public HostTest<COOXmlContentParser> {
 protected:
  // Leave parsed null when the test looks at the text alone; pass a pointer to learn whether
  // parsing was accepted.
  Chunks Read(const std::string& path, FileType type, bool ocr, bool* parsed = nullptr) {
    return ParseAndRead(*parser_, path, type, ocr, parsed);
  }

  // The file name is fixed, so a second call in one test puts its package at the path the first
  // call returned: finish reading one before building the next. Slides and spreadsheets get the
  // .docx name as well, so the type passed to Read decides how they are treated.
  std::string Package(const Members& members) {
    std::string path = dir_.File("doc.docx");
    MakeZip(path, members);
    return path;
  }
};

TEST_F(OoxmlTest, LibreOfficeDocumentsGiveTheirText) {
  const std::string dir = SCRIVEL_FIXTURES;
  Chunks docx = Read(dir + "/sample.docx", Docx, true);
  EXPECT_EQ(Words(docx.Joined()),
            Words("The quick brown fox jumps over the lazy dog. Second paragraph with a tab and a line break inside. "
                  "Grüße aus München, naïve café. Third page holds the closing words. "
                  "Quarterly header line Confidential footer line"));
  // Words treats a line feed like a space, so the comparison above can't tell where lines end.
  // This check pins it: the tab and the line break each come out as a line feed.
  EXPECT_NE(docx.Joined().find("Second paragraph with a\ntab and a\nline break"), std::string::npos);

  // The same words as pdftotext finds in the PDF made from the same source,
  // apart from the header and footer, which the PDF repeats on every page.
  if (HaveTool("pdftotext")) {
    std::string pdf = Shell("pdftotext " + dir + "/sample.pdf -");
    // Header and footer text follows the body in the joined output, so cutting at the first header
    // word leaves the body alone.
    std::string body = docx.Joined().substr(0, docx.Joined().find("Quarterly"));
    for (const std::string repeated : {"Quarterly header line", "Confidential footer line"}) {
      // Each pass removes one occurrence and shortens the text, so the loop ends once the line no
      // longer turns up on any page.
      for (size_t at; (at = pdf.find(repeated)) != std::string::npos;) pdf.erase(at, repeated.size());
    }
    EXPECT_EQ(Words(body), Words(pdf));
  }

  Chunks xlsx = Read(dir + "/sample.xlsx", Xlsx, true);
  std::string x = xlsx.Joined();
  // Entries ending in a line feed also check that the cell closes its line. The other two are
  // looked for by themselves, which leaves open what follows them.
  for (const char* want : {"1234\n", "2468", "Region\n", "Amount\n", "North\n", "South\n", "Budget approved"}) {
    EXPECT_NE(x.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(x.find("B2"), std::string::npos);  // the formula itself stays out
  EXPECT_LT(x.find("Region"), x.find("Budget approved"));

  Chunks pptx = Read(dir + "/sample.pptx", Pptx, true);
  EXPECT_EQ(Words(pptx.Joined()), Words("Welcome to the roadmap First point Second point Thanks for listening"));
  EXPECT_NE(pptx.Joined().find("First point\nSecond point"), std::string::npos);
}

TEST_F(OoxmlTest, PartsComeInOverrideOrderWithALineEndBetween) {
  // The zip holds the header before the footer, while the list names the footer first. The
  // expected "foot" before "head" therefore shows that the list decides the order, not the
  // position in the archive.
  std::string path = Package({
      {"[Content_Types].xml",
       ContentTypes({{"/word/document.xml", kMain}, {"/word/footer1.xml", kFooter}, {"/word/header1.xml", kHeader}})},
      {"word/document.xml", Body({"body one", "body end"})},
      {"word/header1.xml", Body({"head"})},
      {"word/footer1.xml", Body({"foot"})},
  });
  Chunks got = Read(path, Docx, false);
  EXPECT_EQ(got.Joined(), "body one\nbody end\nfoot\nhead");
}

TEST_F(OoxmlTest, SpreadsheetCellsAndSharedStrings) {
  // Cell A1 holds an index into the shared strings, not text, so its 0 must not appear in the
  // output. C1 has both a formula and a stored result: 84 is expected and B1*2 is not.
  std::string sheet =
      "<worksheet><sheetData><row>"
      "<c r='A1' t='s'><v>0</v></c><c r='B1'><v>42</v></c><c r='C1'><f>B1*2</f><v>84</v></c>"
      "<c r='D1' t='inlineStr'><is><t>inline</t></is></c></row></sheetData></worksheet>";
  std::string path = Package({
      {"[Content_Types].xml",
       ContentTypes({{"/xl/sharedStrings.xml",
                      "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"},
                     {"/xl/worksheets/sheet1.xml",
                      "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"}})},
      {"xl/sharedStrings.xml", "<sst><si><t>shared</t></si></sst>"},
      {"xl/worksheets/sheet1.xml", sheet},
  });
  EXPECT_EQ(Read(path, Xlsx, false).Joined(), "shared\n42\n84\ninline");
}

TEST_F(OoxmlTest, RunsJoinWithinParagraphsAndStrings) {
  // Word keeps the space between two differently formatted words as a run of
  // its own; PowerPoint and Excel split a word wherever its formatting
  // changes. Each document's words come out whole.
  const char kSlide[] = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
  const char kShared[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
  const char kSheet[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  // The line feeds and indentation between elements are layout and must vanish, yet the runs
  // holding a single space must survive, or the result would be "bolditalicunderline". The CDATA
  // text keeps its angle brackets as plain characters.
  std::string word =
      "<w:document xmlns:w='w'><w:body>\n  <w:p>\n    <w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r>\n"
      "    <w:r><w:t xml:space='preserve'> </w:t></w:r>\n    <w:r><w:rPr><w:i/></w:rPr><w:t>italic</w:t></w:r>\n"
      "    <w:r><w:t xml:space='preserve'> </w:t></w:r>\n    <w:r><w:rPr><w:u/></w:rPr><w:t>underline</w:t></w:r>\n"
      "  </w:p>\n  <w:p><w:r><w:t><![CDATA[cdata <kept>]]></w:t></w:r></w:p>\n</w:body></w:document>";
  // "F" and "ee" join, then the space run and "schedule" follow, giving "Fee schedule". The break
  // element and the end of the paragraph each start a new line.
  std::string slide =
      "<p:sld xmlns:p='p' xmlns:a='a'><p:txBody><a:p><a:r><a:rPr b='1'/><a:t>F</a:t></a:r><a:r><a:t>ee</a:t></a:r>"
      "<a:r><a:t xml:space='preserve'> </a:t></a:r><a:r><a:t>schedule</a:t></a:r><a:br/><a:r><a:t>next</a:t></a:r>"
      "</a:p><a:p><a:r><a:t>Second</a:t></a:r></a:p></p:txBody></p:sld>";
  // The two runs of the first string join to "Confidential". The phonetic reading inside the
  // second string is left out, so the kanji stand alone.
  std::string shared =
      "<sst><si><r><rPr><b/></rPr><t>Confi</t></r><r><t>dential</t></r></si>"
      "<si><t>漢字</t><rPh sb='0' eb='2'><t>かんじ</t></rPh></si></sst>";
  // The sheet refers to shared string 0 alone, yet both strings are expected, and ahead of the
  // cells. Shared text thus comes out where its own part is listed, not where a cell points to it.
  std::string sheet =
      "<worksheet><sheetData><row><c t='s'><v>0</v></c><c t='inlineStr'><is><r><t>in</t></r><r><t>line</t></r></is></c>"
      "<c><v>7</v></c></row></sheetData></worksheet>";
  struct Case {
    FileType type;
    Members members;
    std::string want;
  };
  const Case cases[] = {
      {Docx,
       {{"[Content_Types].xml", ContentTypes({{"/word/document.xml", kMain}})}, {"word/document.xml", word}},
       "bold italic underline\ncdata <kept>"},
      {Pptx,
       {{"[Content_Types].xml", ContentTypes({{"/ppt/slides/slide1.xml", kSlide}})}, {"ppt/slides/slide1.xml", slide}},
       "Fee schedule\nnext\nSecond"},
      {Xlsx,
       {{"[Content_Types].xml", ContentTypes({{"/xl/sharedStrings.xml", kShared}, {"/xl/worksheets/sheet1.xml", kSheet}})},
        {"xl/sharedStrings.xml", shared},
        {"xl/worksheets/sheet1.xml", sheet}},
       "Confidential\n漢字\ninline\n7"},
  };
  for (const auto& c : cases) {
    Chunks got = Read(Package(c.members), c.type, false);
    // Compares words first and then the exact text, so a failure of the second check alone points
    // to spacing or line ends rather than lost words.
    EXPECT_EQ(Words(got.Joined()), Words(c.want)) << c.type;
    EXPECT_EQ(got.Joined(), c.want) << c.type;
  }
}

TEST_F(OoxmlTest, CraftedPackages) {
  // Starts out true so that the first EXPECT_FALSE can hold only if Read has stored a result.
  bool parsed = true;
  std::string path = Package({{"word/document.xml", Body({"x"})}});
  Read(path, Docx, true, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "failed to open office [Content_Types].xml file"));

  // Only Override entries count: a part typed by a Default entry is not read.
  log_.lines.clear();
  path = Package({{"[Content_Types].xml", ContentTypes({}, "<Default Extension='xml' ContentType='" +
                                                               std::string(kMain) + "'/>")},
                  {"word/document.xml", Body({"x"})}});
  Read(path, Docx, true, &parsed);
  EXPECT_FALSE(parsed);
  // This refusal leaves no log line, unlike the package above with no content type list. That is
  // why the log had to be cleared first.
  EXPECT_TRUE(log_.lines.empty());

  // XML broken in the middle of a part: the nodes before the break, then the next part.
  path = Package({{"[Content_Types].xml", ContentTypes({{"/word/document.xml", kMain}, {"/word/f.xml", kFooter}})},
                  {"word/document.xml", "<w:document xmlns:w='w'><w:p>kept</w:p><w:p>cut <<<"},
                  {"word/f.xml", Body({"after"})}});
  // "kept" sits directly in its paragraph with no run around it and is still read. "cut" runs
  // straight into the broken markup and is lost, but the parse counts as a success and the footer
  // follows.
  Chunks got = Read(path, Docx, false, &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(Words(got.Joined()), Words("kept after"));

  // The comma operator finishes Read before parsed is looked at. The file is a genuine document,
  // so the refusal comes from the type passed in.
  EXPECT_FALSE((Read(SCRIVEL_FIXTURES "/sample.docx", Pdf, true, &parsed), parsed));  // not an Office type
  WriteFile(dir_.File("junk.docx"), "PK but not really");
  Read(dir_.File("junk.docx"), Docx, true, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(log_.Has("info", "failed to open zip file:" + dir_.File("junk.docx")));
}

TEST_F(OoxmlTest, PicturesAreHandedOverAfterTheText) {
  WithRecognizer({"pic"});
  std::string path = Package({
      {"[Content_Types].xml", ContentTypes({{"/word/document.xml", kMain}})},
      {"word/document.xml", Body({"text"})},
      {"word/_rels/document.xml.rels", Rels({"media/a.png", "/word/media/a.png", "media/missing.png", "media/a.png"})},
      {"word/media/a.png", "PNGDATA"},
  });
  Chunks got = Read(path, Docx, true);
  // The same picture named three times (once by an absolute target) is read
  // once, and one that is not in the package is not listed at all.
  // The text leaves its line open: a line feed keeps it off the first picture's line.
  EXPECT_EQ(got.texts, (std::vector<std::string>{"text", "\n", "pic\n"}));
  EXPECT_EQ(got.nulls, 0);
  EXPECT_EQ(seen_, (std::vector<std::string>{"PNGDATA"}));

  // The list of seen pictures grows across reads, so without this the final check would find the
  // picture from the first read. With pictures turned off the extra line feed goes too, leaving
  // the text as the sole chunk.
  seen_.clear();
  got = Read(path, Docx, false);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"text"}));
  EXPECT_TRUE(seen_.empty());
}

// The pictures come from the package opened for the text, never from
// whatever has the document's name by the time they are read.
TEST_F(OoxmlTest, PicturesComeFromThePackageOpenedFirst) {
  WithRecognizer({"pic"});
  // The two packages differ in nothing but the picture bytes, so what the recognizer saw tells
  // which one was read.
  auto package = [&](const std::string& name, const std::string& picture) {
    MakeZip(dir_.File(name), {{"[Content_Types].xml", ContentTypes({{"/word/document.xml", kMain}})},
                              {"word/document.xml", Body({"text"})},
                              {"word/_rels/document.xml.rels", Rels({"media/a.png"})},
                              {"word/media/a.png", picture}});
  };
  package("doc.docx", "ORIGINAL");
  package("other.docx", "SWAPPED");
  // Drives the parser step by step instead of through Read, because the rename has to fall after
  // Parse has opened the package and before the pictures are fetched.
  parser_->SetFile(dir_.File("doc.docx"), Docx);
  ASSERT_TRUE(parser_->Parse(true));
  std::filesystem::rename(dir_.File("other.docx"), dir_.File("doc.docx"));
  Chunks got = ReadAll(parser_.get());
  parser_->Close();
  EXPECT_EQ(seen_, (std::vector<std::string>{"ORIGINAL"}));
}

TEST_F(OoxmlTest, ThePictureListIsBounded) {
  WithRecognizer({"pic"});
  Members members = {{"[Content_Types].xml", ContentTypes({{"/word/document.xml", kMain}})},
                     {"word/document.xml", Body({"text"})}};
  std::vector<std::string> targets;
  // Each picture has its own name and content, so none is dropped as a repeat and the limit alone
  // decides the count. Were the limit 10, P0 to P14 would be packed and P9 would be the last one
  // read.
  for (size_t i = 0; i < OOXmlParser::kMaxPictures + 5; ++i) {
    targets.push_back("media/" + std::to_string(i) + ".png");
    members.push_back({"word/" + targets.back(), "P" + std::to_string(i)});
  }
  members.push_back({"word/_rels/document.xml.rels", Rels(targets)});
  std::string path = Package(members);
  Read(path, Docx, true);
  // An assertion that stops the test here, since back() on an empty list is undefined.
  ASSERT_EQ(seen_.size(), OOXmlParser::kMaxPictures);
  EXPECT_EQ(seen_.back(), "P" + std::to_string(OOXmlParser::kMaxPictures - 1));
  EXPECT_TRUE(log_.Has("notice", "office document " + path + " lists more than"));
}

TEST_F(OoxmlTest, AMissingPartIsSkippedAndTheRestRead) {
  WithRecognizer({"pic"});
  std::string path = Package({
      {"[Content_Types].xml",
       ContentTypes({{"/word/document.xml", kMain}, {"/word/gone.xml", kHeader}, {"/word/footer1.xml", kFooter}})},
      {"word/document.xml", Body({"first"})},
      {"word/footer1.xml", Body({"last"})},
      {"word/_rels/document.xml.rels", Rels({"media/a.png"})},
      {"word/media/a.png", "PNG"},
  });
  EXPECT_EQ(Words(Read(path, Docx, false).Joined()), Words("first last"));
  // The logged name lacks the leading slash that the list gives it, matching how members are named
  // in the zip.
  EXPECT_TRUE(log_.Has("info", "skipping office xml part missing from the package: word/gone.xml"));
  Chunks got = Read(path, Docx, true);
  EXPECT_EQ(got.texts.back(), "pic\n");  // the pictures still follow
  // Even the first part may be missing.
  path = Package({{"[Content_Types].xml", ContentTypes({{"/word/gone.xml", kMain}, {"/word/footer1.xml", kFooter}})},
                  {"word/footer1.xml", Body({"only"})}});
  EXPECT_EQ(Words(Read(path, Docx, false).Joined()), Words("only"));
}

TEST_F(OoxmlTest, APartListedManyTimesIsReadOnce) {
  // 2,000 listings of one part in a package of a few KiB: read each time,
  // the text would grow past what any caller can hold.
  std::vector<std::pair<std::string, std::string>> listings;
  // Alternates between the name with and without a leading slash, so the parser must see both
  // spellings as one part. If it compared the names as written, "body text" would come out twice.
  for (int i = 0; i < 2000; ++i) listings.push_back({i % 2 ? "/word/document.xml" : "word/document.xml", kMain});
  listings.push_back({"/word/footer1.xml", kFooter});
  listings.push_back({"/word/footer1.xml", kFooter});
  std::string path = Package({{"[Content_Types].xml", ContentTypes(listings)},
                              {"word/document.xml", Body({"body text"})},
                              {"word/footer1.xml", Body({"footer"})}});
  EXPECT_EQ(Words(Read(path, Docx, false).Joined()), Words("body text footer"));
}

}  // namespace
}  // namespace scrivel
