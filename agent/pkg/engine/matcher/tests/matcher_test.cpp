/*
 * Tests string matchers and the engine trees built from them through their public constructors,
 * comparing verdict, reason text and hit offsets. Small helpers build the protobuf messages, and
 * MatchOne turns one message into a matcher and runs it on one text. Most tests are tables of
 * cases, where the expected reason also shows where the hit ended. The rest cover refused or too
 * deep trees, cuts in multi-byte text and lower-casing that changes the length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/lower.h"
#include "qv/agent/engine/matcher/matcher.h"

namespace m = qv::agent::engine::matcher;
using quorvane::ostralune::engine::v1::StringMatchEngine;
using quorvane::ostralune::engine::v1::StringMatcher;

namespace {

// Expected in a reason directly after the hit when the reason quotes the surrounding text. Exact,
// prefix and suffix reasons give the pattern alone and have no marker.
const std::string kMarker = "\xF0\x9F\x91\x88";

// Any kind other than the three named ones builds a contain pattern, so a misspelt kind in a table
// would quietly test contain.
StringMatcher Pattern(const std::string& kind, const std::string& value, bool ignore_case = false) {
  StringMatcher sm;
  StringMatcher::Pattern* p = kind == "exact"    ? sm.mutable_exact()
                              : kind == "prefix" ? sm.mutable_prefix()
                              : kind == "suffix" ? sm.mutable_suffix()
                                                 : sm.mutable_contain();
  p->set_value(value);
  p->set_ignore_case(ignore_case);
  return sm;
}

StringMatcher Regex(const std::string& re) {
  StringMatcher sm;
  sm.set_regex(re);
  return sm;
}

StringMatchEngine Leaf(const StringMatcher& sm) {
  StringMatchEngine e;
  *e.mutable_matcher() = sm;
  return e;
}

// A matcher that cannot be built also gives nullopt, which looks like "no hit" to the caller. The
// EXPECT before it still fails the test, so a negative case cannot pass that way.
std::optional<m::MatchInfo> MatchOne(const StringMatcher& sm, const std::string& text) {
  auto matcher = m::NewStringMatcher(sm);
  EXPECT_TRUE(matcher.ok()) << matcher.error().Text();
  if (!matcher.ok()) return std::nullopt;
  return (*matcher)->Match(text);
}

}  // namespace

TEST(Matcher, PatternCases) {
  struct Case {
    std::string kind, pattern;
    bool ignore_case;
    std::string text;
    bool matched;
    std::string reason;
  };
  // 213 bytes without a blank, and each side is longer than its context limit, so the byte limits
  // decide the cut and not the edge of a word.
  const std::string long_word = std::string(150, 'a') + "KEY" + std::string(60, 'b');
  const std::vector<Case> cases = {
      {"exact", "ABC", true, "abc", true, "abc"},
      {"exact", "ABC", true, "ABC", true, "abc"},
      {"exact", "ABC", false, "abc", false, ""},
      {"exact", "", false, "", true, ""},
      {"exact", "", false, "x", false, ""},
      {"prefix", "", false, "anything", true, ""},
      {"suffix", "", false, "anything", true, ""},
      {"prefix", "/Users/", false, "/Users/alice", true, "/Users/"},
      {"suffix", ".DOCX", true, "report.docx", true, ".docx"},
      {"suffix", ".docx", false, "report.doc", false, ""},
      {"contain", "", false, "some text", true, kMarker + "some"},
      {"contain", "plan", true, "the PLAN2024x is", true, "PLAN" + kMarker + "2024x"},
      // Exactly 100 bytes before and 40 after a hit inside a long word.
      {"contain", "KEY", false, long_word, true, std::string(100, 'a') + "KEY" + kMarker + std::string(40, 'b')},
      {"contain", "start", false, "start of text", true, "start" + kMarker},
      {"contain", "end", false, "at the end", true, "end" + kMarker},
      {"contain", "x", false, "abc", false, ""},
  };
  // The reason for exact, prefix and suffix is the pattern, lower-cased when case is ignored. For
  // contain it is cut from the incoming text out to the blanks around the hit: "plan" in "the
  // PLAN2024x is" gives "PLAN", the marker, "2024x". An empty contain pattern hits at offset 0
  // with no length, so the marker comes first.
  for (const auto& c : cases) {
    auto r = MatchOne(Pattern(c.kind, c.pattern, c.ignore_case), c.text);
    // ASSERT leaves the whole test at the first wrong verdict, so later cases do not run; the
    // reason checks only record a failure and go on.
    ASSERT_EQ(r.has_value(), c.matched) << c.kind << " " << c.pattern << " on " << c.text;
    if (r) {
      EXPECT_EQ(r->Reason, c.reason) << c.kind << " " << c.pattern;
      EXPECT_FALSE(r->HasSensitiveData);
    }
  }
}

TEST(Matcher, EnginesAndTheirErrors) {
  StringMatchEngine empty_and, empty_or;
  empty_and.mutable_and_rules();
  empty_or.mutable_or_rules();
  // An And without members is true by logic, but the engine has to report no hit for it, just as
  // for an empty Or.
  for (const auto* e : {&empty_and, &empty_or}) {
    auto engine = m::NewStringEngine(*e);
    ASSERT_TRUE(engine.ok());
    EXPECT_FALSE((*engine)->Match("anything"));
  }

  // And keeps every member's information in order; Or stops at the first hit.
  StringMatchEngine both;
  *both.mutable_and_rules()->add_rules() = Leaf(Pattern("prefix", "a"));
  *both.mutable_and_rules()->add_rules() = Leaf(Pattern("suffix", "z"));
  auto e = m::NewStringEngine(both);
  ASSERT_TRUE(e.ok());
  auto r = (*e)->Match("abcz");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Reason, "a");
  EXPECT_EQ((*r)[1].Reason, "z");
  // The prefix still hits here, but the suffix fails, and one failing member leaves the And with
  // no result at all.
  EXPECT_FALSE((*e)->Match("abc"));

  StringMatchEngine either;
  *either.mutable_or_rules()->add_rules() = Leaf(Pattern("exact", "no"));
  *either.mutable_or_rules()->add_rules() = Leaf(Pattern("contain", "b"));
  *either.mutable_or_rules()->add_rules() = Leaf(Pattern("contain", "c"));
  e = m::NewStringEngine(either);
  ASSERT_TRUE(e.ok());
  // "no" misses, "b" hits at offset 1, and "c" would hit as well. A single entry, with the reason
  // of "b", shows that the third rule added nothing.
  r = (*e)->Match("abc");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Reason, "ab" + kMarker + "c");

  // Refused nodes anywhere in the tree, and the regex error passing up.
  const std::string engine_prefix = "NewStringEngine failed, not support StringMatchEngine.Rule type found, detail: ";
  StringMatchEngine with_not;
  *with_not.mutable_or_rules()->add_rules() = Leaf(Pattern("exact", "x"));
  // The refused node sits two levels down, Or then And, beside a valid leaf, so a check of the
  // root or of the first child alone would miss it.
  with_not.mutable_or_rules()->add_rules()->mutable_and_rules()->add_rules()->mutable_not_rule();
  StringMatchEngine with_any;
  with_any.mutable_and_rules()->add_rules()->set_any(true);
  StringMatchEngine unset;
  StringMatchEngine bad_regex;
  *bad_regex.mutable_and_rules()->add_rules()->mutable_or_rules()->add_rules() = Leaf(Regex("a("));
  StringMatchEngine unset_matcher;
  // Calling the mutable accessor selects the matcher branch but leaves its pattern unset. The
  // error therefore comes from NewStringMatcher, unlike `unset`, where no rule is chosen and the
  // engine itself refuses.
  unset_matcher.mutable_matcher();
  struct Bad {
    const StringMatchEngine* msg;
    std::string prefix;
  };
  for (const auto& b : std::vector<Bad>{
           {&with_not, engine_prefix},
           {&with_any, engine_prefix},
           {&unset, engine_prefix + "<nil>"},
           {&bad_regex, "NewStringMatcher failed: missing )"},
           {&unset_matcher,
            "NewStringMatcher failed, not support StringMatcher.MatchPattern type found, detail: <nil>"}}) {
    auto built = m::NewStringEngine(*b.msg);
    ASSERT_FALSE(built.ok());
    // rfind with position 0 can only find the prefix at the very start, so this is a starts-with
    // test. What follows the prefix is printed on failure but not compared.
    EXPECT_EQ(built.error().Text().rfind(b.prefix, 0), 0u) << built.error().Text();
  }
}

TEST(Matcher, DeepTreesAreRefusedNotOverflowed) {
  // `levels` counts the leaf: nested(1) is the bare leaf and nested(3) puts two And nodes around
  // it. Moving the tree into each new parent avoids copying an ever larger tree at every level.
  auto nested = [](int levels) {
    StringMatchEngine root = Leaf(Pattern("contain", "x"));
    for (int i = 1; i < levels; ++i) {
      StringMatchEngine outer;
      *outer.mutable_and_rules()->add_rules() = std::move(root);
      root = std::move(outer);
    }
    return root;
  };
  // A tree of exactly the greatest depth must still build and match, which pins the limit from
  // below. The 5000 levels further down only test refusal while kMaxEngineDepth stays smaller than
  // that.
  auto ok = m::NewStringEngine(nested(m::kMaxEngineDepth));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_TRUE((*ok)->Match("x"));
  auto deep = m::NewStringEngine(nested(5000));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Text().find("deeper than"), std::string::npos);
}

TEST(Matcher, RegexIsLeftmostFirstOnWholeText) {
  struct Case {
    std::string re, text;
    bool matched;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"a|ab", "xab", true, "xa" + kMarker + "b"},  // leftmost-first, not longest
           {"^abc", "zabc", false, ""},
           {"^b", "a\nb", false, ""},  // ^ anchors the whole text only
           {"a.b", "a\nb", false, ""},  // . never matches a newline
           {"\\d+", "x\xd9\xa3\xd9\xa4 42", true, "42" + kMarker},  // \d is ASCII only
       }) {
    // The place of the marker tells which alternative won: for "a|ab" on "xab" it stands before
    // the "b", while a longest match would put it after.
    auto r = MatchOne(Regex(c.re), c.text);
    ASSERT_EQ(r.has_value(), c.matched) << c.re;
    if (r) {
      EXPECT_EQ(r->Reason, c.reason) << c.re;
    }
  }
}

TEST(Matcher, BuiltInExpressions) {
  struct Case {
    int type;
    std::string positive, negative;
  };
  // Most negatives are near misses. In type 1 the number starts with 0, and the 1 behind it cannot
  // start a hit either, since the character before a hit must not be a letter or digit. In type 3
  // a dot stands before the card number, and in type 4 the letter after the region sign is in
  // lower case.
  const std::vector<Case> cases = {
      {1, "id 110101199003077578 ok", "id 011101199003077578 ok"},
      {2, "call 13812345678 now", "call 12812345678 now"},
      {3, "card 6222021234567890 x", "card .6222021234567890 x"},
      {4, "plate \xe4\xba\xac" "A12345 x", "plate \xe4\xba\xac" "a12345 x"},
      {5, "host 192.168.1.10 up", "host fe80::1 and 256.1.1.1 up"},
      {6, "\xe5\xb9\xbf\xe4\xb8\x9c\xe7\x9c\x81\xe6\xb7\xb1\xe5\x9c\xb3\xe5\xb8\x82\xe5\x8d\x97\xe5\xb1\xb1\xe5\x8c\xba",
       "hello world"},
      {7, "mail alice.b@example.com now", "mail alice@ now"},
      {8, "passport E12345678 x", "passport X1234567 x"},
  };
  // Indexed by type number, so entry 0 is only a filler. The names must equal the protobuf field
  // names, because they are looked up by reflection and an unknown name yields a null field.
  const char* flags[] = {"", "contain_citizen_id", "contain_phone_num", "contain_bank_card_num",
                         "contain_license_plate_num", "contain_ip_addr", "contain_geo_addr", "contain_email",
                         "contain_passport_id"};
  for (const auto& c : cases) {
    StringMatcher sm;
    auto* p = sm.mutable_contain_sensitive_data();
    p->GetReflection()->SetBool(p, p->GetDescriptor()->FindFieldByName(flags[c.type]), true);
    auto pos = MatchOne(sm, c.positive);
    ASSERT_TRUE(pos) << "type " << c.type << " on " << c.positive;
    EXPECT_TRUE(pos->HasSensitiveData);
    EXPECT_EQ(pos->SensitiveDataType, c.type);
    EXPECT_FALSE(MatchOne(sm, c.negative)) << "type " << c.type << " on " << c.negative;
  }

  // The whole match with both blanks is the hit; the context spans the words.
  StringMatcher phone;
  phone.mutable_contain_sensitive_data()->set_contain_phone_num(true);
  auto r = MatchOne(phone, "call 13812345678 now");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "call 13812345678 " + kMarker + "now");

  // Two kinds selected, text holding both: one hit of one of them.
  StringMatcher two;
  two.mutable_contain_sensitive_data()->set_contain_phone_num(true);
  two.mutable_contain_sensitive_data()->set_contain_email(true);
  r = MatchOne(two, "a@example.com 13812345678");
  ASSERT_TRUE(r);
  // Both types are accepted, so the test does not fix the order in which the selected expressions
  // are tried.
  EXPECT_TRUE(r->SensitiveDataType == 2 || r->SensitiveDataType == 7);

  StringMatcher none;
  // With no flag set the message still builds a matcher, but nothing is selected, so even a text
  // holding a phone number gives no hit.
  none.mutable_contain_sensitive_data();
  EXPECT_FALSE(MatchOne(none, "13812345678"));
}

TEST(Matcher, ContextStaysValidUtf8AndInsideTheText) {
  // A cut inside a multi-byte character drops its bytes.
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\xe4\xb8\xad";  // 120 bytes
  auto r = MatchOne(Pattern("contain", "HIT"), cjk + "HIT" + cjk);
  ASSERT_TRUE(r);
  // The 100 bytes before the hit start at byte 20, the last byte of the character at 18 to 20; it
  // is dropped and the context begins at 21. Behind the hit, 40 bytes hold 13 whole characters, 39
  // bytes, and one lead byte that is dropped.
  EXPECT_EQ(r->Reason, cjk.substr(21) + "HIT" + kMarker + cjk.substr(0, 39));

  // Lower-casing U+0130 grows it from two bytes to three: the hit is still cut
  // from the incoming text at the right place.
  std::string dotted;
  for (int i = 0; i < 60; ++i) dotted += "\xc4\xb0";  // U+0130
  const std::string text = dotted + "PLANend more";
  r = MatchOne(Pattern("contain", "plan", true), text);
  ASSERT_TRUE(r);
  // The hit lies at byte 120 of the text but at byte 180 of its lower case, so an offset that was
  // not mapped back would cut in the wrong place. From 120, the 100 bytes of context start at 20,
  // on a character border, and nothing is lost there.
  EXPECT_EQ(r->Reason, dotted.substr(20) + "PLAN" + kMarker + "end");

  // Invalid bytes in the text never reach the reason.
  r = MatchOne(Pattern("contain", "key", true), "\xff\xfeKEY\xc3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "KEY" + kMarker);
}

TEST(Matcher, LeakageMatcherTakesTheRuleTags) {
  quorvane::ostralune::cfg::v2::DlpRuleCfg rule;
  rule.set_rule_name("r");
  rule.add_match_sensitive_tag("a");
  rule.add_match_sensitive_tag("b");
  rule.add_match_sensitive_tag("a");
  auto lm = m::NewLeakageMatcher(rule);
  // Tag "a" was added twice and appears once, since Tags is a set; the order of adding plays no
  // part in the comparison.
  EXPECT_EQ(lm.Tags, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(lm.SignerMatchers.empty());
  EXPECT_EQ(lm.LeakageRule.rule_name(), "r");
}

// Lower-casing copies the characters that neither change nor are looked at
// by a neighbour's lower-casing (most CJK) and hands the pieces between them
// to ICU: the result equals lower-casing the whole text, and offsets map back
// across every piece that changed length. Keywords ignoring case find their
// hits and offsets the same way, by the fast path or through the lower case.
TEST(Matcher, LowerCasingInPiecesAndIgnoreCaseOffsets) {
  struct Case {
    // Offsets are bytes of the incoming text, with `end` one past the hit. They can span more
    // bytes than the keyword has: "maker" has five, but the Kelvin sign takes three, so the hit
    // runs from 0 to 7. With "wi" the keyword ends inside the lower case of U+0130, and `end`
    // moves to the end of that character, 3.
    const char* what;
    std::string text, keyword;
    size_t start, end;  // of the hit; start == npos: no hit
  } cases[] = {
      {"final sigma before CJK", "\xce\x8c\xce\xa3\xe4\xb8\xad", "\xcf\x82\xe4\xb8\xad", 2, 7},
      {"sigma between letters stays medial", "\xce\x91\xce\xa3\xce\x91", "\xcf\x83", 2, 4},
      {"U+0130 grows, CJK after it", "\xc4\xb0\xe4\xb8\xadX", "\xe4\xb8\xadx", 2, 6},
      {"two growing pieces", "\xc4\xb0\xe4\xb8\xad\xc4\xb0\xe4\xb8\xad" "AB", "\xe4\xb8\xad" "ab", 7, 12},
      {"CJK punctuation splits too", "\xc4\xb0\xe3\x80\x82\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 5, 10},
      {"ASCII keyword ending inside U+0130's lower case", "W\xc4\xb0KI", "wi", 0, 3},
      {"ASCII keyword with k from Kelvin", "MA\xe2\x84\xaa" "ER", "maker", 0, 7},
      {"ASCII keyword, plain text", "\xe4\xb8\xad Top SECRET \xe4\xb8\xad", "secret", 8, 14},
      {"ill-formed bytes next to CJK", "\xe4\xb8\xe4\xb8\xad\xc3Q", "q", 6, 7},
      {"no hit", "\xe4\xb8\xad abc", "abd", std::string::npos, 0},
  };
  for (const auto& c : cases) {
    // ToLower on the whole text is the reference for the piecewise result, so a piece cut at a
    // place that affects its neighbour shows up here, apart from any keyword search.
    EXPECT_EQ(m::LowerText(c.text).str(), m::ToLower(c.text)) << c.what;
    auto hit = MatchOne(Pattern("contain", c.keyword, true), c.text);
    // npos as start stands for "no hit"; the `end` of such a case is not looked at.
    ASSERT_EQ(hit.has_value(), c.start != std::string::npos) << c.what;
    if (hit) {
      EXPECT_EQ(hit->Start, c.start) << c.what;
      EXPECT_EQ(hit->End, c.end) << c.what;
    }
  }
}
