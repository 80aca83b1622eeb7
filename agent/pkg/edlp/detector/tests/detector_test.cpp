// Type, name and content conditions of sensitive-file rules and how rules
// sharing a tag combine.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include "qv/agent/edlp/detector/detector.h"
#include "rules.h"

namespace d = qv::agent::edlp::detector;
using namespace edlp_test;

namespace {

// "tag:hits" for every tag of the result, in order.
std::string Show(const d::DetectionResult& r) {
  std::string s;
  for (const auto& [tag, hits] : r.entries()) s += tag + ":" + std::to_string(hits.size()) + " ";
  return s;
}

std::string Detect(const std::vector<Rule>& rules, int type, std::string_view text, std::string_view path) {
  d::EDLPDetectionEngine e(Policy(rules));
  return Show(e.DetectSensitiveData(type, text, path));
}

constexpr int kUnknown = pb::DLP_FILETYPE_UNKNOWN, kText = pb::DLP_FILETYPE_TEXT, kPdf = pb::DLP_FILETYPE_PDF;

}  // namespace

TEST(EdlpDetector, ConditionsTable) {
  StringMatcher psd = Exact(".psd");
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    int type;
    std::string text, path, want;
  } cases[] = {
      {"no condition tags every file", {{.tag = "all"}}, kUnknown, "", "/x/Makefile", "all:0 "},
      {"only UNKNOWN entries: no type restriction", {{.tag = "t", .builtin = {kUnknown, kUnknown}}}, kPdf, "", "/a",
       "t:0 "},
      {"empty type entry ignored", {{.tag = "t", .empty_type_entry = true}}, kPdf, "", "/a", "t:0 "},
      {"built-in type only, file over the limit is UNKNOWN", {{.tag = "t", .builtin = {kText}}}, kUnknown, "", "/a.txt",
       ""},
      {"custom type skips content", {{.tag = "t", .content = One(Contain("secret")), .custom = {psd}}}, kUnknown,
       "nothing", "/art/x.psd", "t:0 "},
      {"built-in listed: content must match", {{.tag = "t", .content = One(Contain("secret")), .builtin = {kPdf}, .custom = {psd}}},
       kPdf, "nothing", "/a/x.pdf", ""},
      {"built-in listed and content matches",
       {{.tag = "t", .content = One(Contain("secret")), .builtin = {kPdf}, .custom = {psd}}}, kPdf, "a secret", "/a/x.pdf",
       "t:1 "},
      {"built-in wins over custom on the same file",
       {{.tag = "t", .content = One(Contain("secret")), .builtin = {kPdf}, .custom = {Exact(".pdf")}}}, kPdf, "none",
       "/a/x.pdf", ""},
      {"custom sees the case of the name", {{.tag = "t", .custom = {Exact(".PDF")}}}, kPdf, "", "/a/Report.PDF", "t:0 "},
      {"custom sees an empty extension", {{.tag = "t", .custom = {Exact("")}}}, kUnknown, "", "/src/Makefile", "t:0 "},
      {"custom does not see the directory's dot", {{.tag = "t", .custom = {Exact(".old")}}}, kUnknown, "",
       "/data.old/readme", ""},
      {"name sees only the base name", {{.tag = "t", .name = One(Contain("secret"))}}, kText, "", "/secret/plan.txt", ""},
      {"name matches the base name", {{.tag = "t", .name = One(Contain("plan"))}}, kText, "", "/secret/plan.txt", "t:0 "},
      {"content and-set reports every hit", {{.tag = "t", .content = And({Contain("a1"), Sensitive(2)})}}, kText,
       "a1 call 13812345678 now", "/f.txt", "t:2 "},
      {"same tag: content then no content ends empty",
       {{.tag = "t", .content = One(Contain("k"))}, {.tag = "t"}}, kText, "k", "/f.txt", "t:0 "},
      {"same tag: both by content add up, first rule first",
       {{.tag = "t", .content = One(Contain("k"))}, {.tag = "t", .content = One(Contain("j"))}}, kText, "k j", "/f",
       "t:2 "},
      {"tags keep the rules' order",
       {{.tag = "b", .content = One(Contain("x"))}, {.tag = "a"}, {.tag = "c", .content = One(Contain("zz"))}}, kText,
       "x", "/f", "b:1 a:0 "},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(c.rules, c.type, c.text, c.path), c.want) << c.what;
}

TEST(EdlpDetector, UncompilableRulesAndEntriesAreLeftOut) {
  StringMatchEngine negated;
  *negated.mutable_not_rule()->mutable_matcher() = Contain("x");
  StringMatcher bad_re;
  bad_re.set_regex("(");
  d::EDLPDetectionEngine e(Policy({
      {.tag = "neg", .content = negated},
      {.tag = "badname", .name = negated},
      {.tag = "badtype", .custom = {bad_re}},              // its one type fails: no restriction left
      {.tag = "mixed", .builtin = {kPdf}, .custom = {bad_re}},  // keeps the PDF restriction
  }));
  ASSERT_EQ(e.SensitiveFileMatchEngines().size(), 2u);
  EXPECT_EQ(Show(e.DetectSensitiveData(kText, "x", "/f.txt")), "badtype:0 ");
  EXPECT_EQ(Show(e.DetectSensitiveData(kPdf, "x", "/f.pdf")), "badtype:0 mixed:0 ");
  // A policy without a data-discovery section builds an engine without rules.
  EXPECT_TRUE(d::EDLPDetectionEngine(pb::DlpCfg()).SensitiveFileMatchEngines().empty());
}

TEST(EdlpDetector, HitsCarryKindOffsetsAndContext) {
  d::EDLPDetectionEngine e(Policy({{.tag = "pii", .content = And({Sensitive(7), Contain("Budget", true)})}}));
  const std::string text = "mail bob@corp.example now; the BUDGET for 2027";
  auto r = e.DetectSensitiveData(kText, text, "/f.txt");
  const auto* hits = r.Find("pii");
  ASSERT_NE(hits, nullptr);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_TRUE((*hits)[0].HasSensitiveData);
  EXPECT_EQ((*hits)[0].SensitiveDataType, pb::DLP_SENSITIVE_DATA_TYPE_EMAIL);
  // The e-mail expression takes one boundary character on each side.
  EXPECT_EQ(text.substr((*hits)[0].Start, (*hits)[0].End - (*hits)[0].Start), " bob@corp.example ");
  EXPECT_FALSE((*hits)[1].HasSensitiveData);
  EXPECT_EQ(text.substr((*hits)[1].Start, (*hits)[1].End - (*hits)[1].Start), "BUDGET");
  EXPECT_NE((*hits)[1].Reason.find("BUDGET\xF0\x9F\x91\x88"), std::string::npos);
}

// A text at the extraction limit (100 MiB, one line, no white space for the
// context to stop at) is matched whole: hits at its far end are found with
// their offsets, and the keyword test's case folding does not lose them.
TEST(EdlpDetector, HundredMebibyteText) {
  std::string text(100u << 20, 'a');
  const std::string tail = " 13812345678 BUDGET";
  text.replace(text.size() - tail.size(), tail.size(), tail);
  d::EDLPDetectionEngine e(Policy({{.tag = "phone", .content = One(Sensitive(2))},
                                   {.tag = "kw", .content = One(Contain("budget", true))}}));
  auto r = e.DetectSensitiveData(kText, text, "/big.txt");
  ASSERT_NE(r.Find("phone"), nullptr);
  ASSERT_NE(r.Find("kw"), nullptr);
  EXPECT_EQ((*r.Find("phone"))[0].Start, text.size() - tail.size());
  EXPECT_EQ((*r.Find("kw"))[0].End, text.size());
  EXPECT_LE((*r.Find("kw"))[0].Reason.size(), 100u + 6 + 4 + 40) << "the context stays short";
}

// All content rules share one pass over the text (and one lower-cased
// copy); what each rule finds is what it finds alone: the same expression
// in two rules, an expression in an or-tree, ignore-case keywords whose
// lower case comes from outside ASCII (U+0130, the Kelvin sign) or that are
// not ASCII at all.
TEST(EdlpDetector, SharedPassFindsWhatEachRuleFindsAlone) {
  StringMatcher q;
  q.set_regex("q[0-9]+");
  StringMatchEngine either;
  *either.mutable_or_rules()->add_rules()->mutable_matcher() = Contain("zz");
  *either.mutable_or_rules()->add_rules()->mutable_matcher() = q;
  const std::vector<Rule> rules = {
      {.tag = "phone", .content = One(Sensitive(2))},
      {.tag = "phone-again", .content = One(Sensitive(2))},
      {.tag = "either", .content = either},
      {.tag = "wi", .content = One(Contain("wi", true))},
      {.tag = "maker", .content = One(Contain("maker", true))},
      {.tag = "ete", .content = One(Contain("\xc3\x89t\xc3\xa9", true))},
      {.tag = "dot", .content = One(Contain("a.b(", false))},
  };
  d::EDLPDetectionEngine e(Policy(rules));
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> want;  // tag, [start, end)
  } cases[] = {
      {"call 13812345678 now", {{"phone", {4, 17}}, {"phone-again", {4, 17}}}},
      {"ref q42 and W\xc4\xb0KI", {{"either", {4, 7}}, {"wi", {12, 15}}}},
      {"MA\xe2\x84\xaa" "ER \xc3\xa9t\xc3\xa9", {{"maker", {0, 7}}, {"ete", {8, 13}}}},
      {"xa.b( axb(", {{"dot", {1, 5}}}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    auto r = e.DetectSensitiveData(kText, c.text, "/f.txt");
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> got;
    for (const auto& [tag, hits] : r.entries()) {
      ASSERT_EQ(hits.size(), 1u) << tag << " on " << c.text;
      got.push_back({tag, {hits[0].Start, hits[0].End}});
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}
