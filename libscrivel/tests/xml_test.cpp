#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"
#include "xml_stream.h"

namespace scrivel {
namespace {

using namespace testing;

// Bytes from memory, a few at a time so that nodes straddle reads.
class StringXmlIO : public XmlIO {
 public:
  explicit StringXmlIO(std::string data) : data_(std::move(data)) {}
  void Close() override { ++closes; }
  int Read(char* buffer, int length) override {
    size_t n = std::min<size_t>({static_cast<size_t>(length), data_.size() - pos_, 7});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int closes = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Lines {
  std::vector<std::string> got;
  bool ok_after = true;
};

Lines Extract(const std::string& xml, std::initializer_list<std::string> ignores,
              std::initializer_list<std::string> separators, XmlTextExtractor::Filter filter = nullptr,
              std::initializer_list<std::string> text_elements = {}) {
  StringXmlIO io(xml);
  XmlTextExtractor ex;
  ex.setIgnores(ignores);
  ex.setSeparators(separators);
  ex.setFilter(filter);
  ex.setTextElements(text_elements);
  Lines out;
  if (!ex.openXmlStream(&io)) {
    out.ok_after = false;
    return out;
  }
  for (int guard = 0; ex.ok() && guard < 1000; ++guard) {
    std::string line;
    if (ex.getLine(line)) out.got.push_back(line);
  }
  out.ok_after = ex.ok();
  ex.closeXmlStream();
  return out;
}

TEST(XmlTextExtractor, LinesBreakWhereTheCallerSays) {
  struct Case {
    const char* xml;
    std::initializer_list<std::string> ignores, separators;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"<r/>", {}, {"p"}, {""}},
      {"<r>a\n<i/>b</r>", {}, {"p"}, {"ab"}},
      {"<r><p>x</p><p>y</p></r>", {}, {"p"}, {"x\n", "y"}},
      {"<r><p/><p/>z</r>", {}, {"p"}, {"z"}},  // separators before any text make no empty lines
      {"<r>a<f>hidden<g>deeper</g></f>b</r>", {"f"}, {"p"}, {"ab"}},
      {"<r>a<f/><p/>b</r>", {"f"}, {"p"}, {"a\n", "b"}},
      {"<r>a<f/>lost<q/>c</r>", {"f"}, {"p"}, {"ac"}},
      {"<w:r xmlns:w='u'><w:p>one</w:p><w:p>two\r\n</w:p></w:r>", {}, {"p"}, {"one\n", "two"}},
  };
  for (const auto& c : cases) {
    Lines lines = Extract(c.xml, c.ignores, c.separators);
    EXPECT_EQ(lines.got, c.want) << c.xml;
    EXPECT_FALSE(lines.ok_after) << c.xml;
  }
}

// One paragraph of any size comes in pieces of bounded size, each whole
// UTF-8, that join to its text: one huge text node, then many small runs.
TEST(XmlTextExtractor, AHugeParagraphComesInBoundedWholeCharacterPieces) {
  std::string big, runs, want_runs;
  for (int i = 0; i < 100001; ++i) big += i % 3 ? "a" : "\xC3\xA9";
  for (int i = 0; i < 20000; ++i) {
    runs += "<t>run\xE2\x82\xAC</t>";
    want_runs += "run\xE2\x82\xAC";
  }
  Lines lines = Extract("<r><p><t>" + big + "</t>" + runs + "</p><p>next</p></r>", {}, {"p"});
  ASSERT_GT(lines.got.size(), 4u);
  std::string joined;
  for (const auto& piece : lines.got) {
    EXPECT_LE(piece.size(), XmlTextExtractor::kMaxPiece + 1);  // and the line feed that ends a line
    ASSERT_FALSE(piece.empty());
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80);
    joined += piece;
  }
  EXPECT_EQ(joined, big + want_runs + "\nnext");
}

TEST(XmlTextExtractor, FilterLeavesElementsOut) {
  auto not_secret = [](const XmlStream* s) { return s->attribute("kind") != "secret"; };
  Lines lines = Extract("<r><v>1</v><c kind='secret'><v>2</v></c><v>3</v></r>", {}, {"v"}, not_secret);
  std::string all;
  for (auto& l : lines.got) all += l;
  EXPECT_EQ(all, "1\n3");
}

TEST(XmlTextExtractor, WhiteSpaceAndCdataInsideTextElementsAreText) {
  struct Case {
    const char* xml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A space of its own between two runs, preserved or not.
      {"<p><r><t>bold</t></r><r><t xml:space='preserve'> </t></r><r><t>italic</t></r><r><t> </t></r><r><t>end</t></r></p>",
       {"bold italic end"}},
      {"<p><t><![CDATA[a < b]]></t><t xml:space='preserve'>\t</t><t>c</t></p>", {"a < b\tc"}},
      // Indentation between elements is no text; neither is white space in
      // an element that is not a text element, nor in an empty text element.
      {"<p>\n  <r>\n    <t>one</t>\n  </r>\n  <x xml:space='preserve'> </x><t/>  <r><t>two</t></r>\n</p>", {"onetwo"}},
      {"<p><q><x> <t>deep</t> </x></q><t/> <y/></p>", {"deep"}},
  };
  for (const auto& c : cases) {
    Lines lines = Extract(c.xml, {}, {"s"}, nullptr, {"t"});
    EXPECT_EQ(lines.got, c.want) << c.xml;
  }
  // Without text elements white space is passed over as before.
  EXPECT_EQ(Extract(cases[0].xml, {}, {"s"}).got, (std::vector<std::string>{"bolditalicend"}));
}

TEST(XmlTextExtractor, BrokenXmlKeepsTheTextBeforeTheBreak) {
  Lines lines = Extract("<r><p>kept</p><p>also kept</p><p>lost <<< </r>", {}, {"p"});
  ASSERT_GE(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0], "kept\n");
  EXPECT_EQ(lines.got[1], "also kept\n");
  EXPECT_FALSE(lines.ok_after);

  StringXmlIO io("not xml");
  XmlStream stream;
  EXPECT_FALSE(stream.open(&io, SafeXmlOptions()));
}

TEST(XmlTextExtractor, ExternalEntitiesAreNotFetched) {
  TempDir dir;
  WriteFile(dir.File("secret.txt"), "TOPSECRET");
  std::string xml = "<!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + dir.File("secret.txt") + "'>]><r>a&e;b</r>";
  Lines lines = Extract(xml, {}, {"p"});
  for (const auto& l : lines.got) EXPECT_EQ(l.find("TOPSECRET"), std::string::npos);
}

TEST(XmlStream, NodesAndNames) {
  StringXmlIO io("<a:r xmlns:a='u' x='1'><!-- c -->t<a:e/></a:r>");
  XmlStream s;
  ASSERT_TRUE(s.open(&io, SafeXmlOptions()));
  EXPECT_EQ(s.nodeType(), XmlStream::kElementStart);
  EXPECT_EQ(s.name(), "r");
  EXPECT_EQ(s.fullName(), "a:r");
  EXPECT_EQ(s.namePrefix(), "a");
  EXPECT_EQ(s.attribute("x"), "1");
  EXPECT_EQ(s.attribute("y"), "");
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.nodeType(), XmlStream::kOther);
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.nodeType(), XmlStream::kText);
  EXPECT_EQ(s.content(), "t");
  EXPECT_EQ(s.depth(), 1);
  ASSERT_TRUE(s.next());
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.nodeType(), XmlStream::kElementEnd);
  EXPECT_FALSE(s.next());
  XmlStream moved = std::move(s);
  moved.close();
  EXPECT_EQ(io.closes, 1);  // freeing the reader closes the source
}

TEST(ZipXmlIO, MembersOfOnePackage) {
  TempDir dir;
  MakeZip(dir.File("p.zip"), {{"one.xml", "<a>1</a>"}, {"two.xml", "<b>2</b>"}});
  RecordingLogger log;
  ZipXmlIO io(&log);
  EXPECT_FALSE(io.Open("one.xml"));  // no package yet
  EXPECT_FALSE(io.OpenZip(dir.File("missing.zip").c_str()));
  EXPECT_TRUE(log.Has("info", "failed to open zip file: " + dir.File("missing.zip") + ", error: 9"));
  ASSERT_TRUE(io.OpenZip(dir.File("p.zip").c_str()));
  ASSERT_TRUE(io.Open("one.xml"));
  char buf[64];
  EXPECT_EQ(io.Read(buf, 3), 3);
  EXPECT_FALSE(io.Open("nope.xml"));  // the open member stays
  EXPECT_EQ(io.Read(buf, sizeof buf), 5);
  ASSERT_TRUE(io.Open("two.xml"));
  int n = io.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "<b>2</b>");
  ZipXmlIO moved = std::move(io);
  EXPECT_EQ(io.Read(buf, sizeof buf), -1);
  moved.CloseZip();
}

}  // namespace
}  // namespace scrivel
