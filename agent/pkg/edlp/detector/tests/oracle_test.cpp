// On a mixed corpus of multi-line texts, the detector's hits (kind, start,
// end) equal those of PCRE2 run over the same texts as an independent
// engine: one rule per sensitive-data kind, and keywords with ignore_case.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "qv/agent/edlp/detector/detector.h"
#include "qv/agent/engine/matcher/sensitive_data.h"
#include "rules.h"

namespace d = qv::agent::edlp::detector;
namespace m = qv::agent::engine::matcher;
using namespace edlp_test;

namespace {

class Pcre {
 public:
  Pcre(std::string_view pattern, uint32_t flags) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | flags | ((flags & PCRE2_LITERAL) ? 0 : PCRE2_DOLLAR_ENDONLY), &err, &off, nullptr);
    data_ = code_ ? pcre2_match_data_create_from_pattern(code_, nullptr) : nullptr;
    ctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx_, 500000);
  }
  ~Pcre() {
    pcre2_match_context_free(ctx_);
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool ok() const { return code_ != nullptr; }
  // Leftmost hit; `gave_up` when backtracking hit PCRE2's limit.
  std::optional<std::pair<size_t, size_t>> Find(std::string_view text, bool& gave_up) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, ctx_);
    gave_up = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT;
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1]));
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
};

const std::vector<std::string> kKeywords = {"confidential", "budget", "salary", "roadmap"};

std::vector<std::string> Corpus() {
  const std::vector<std::string> words = {
      "call", "13812345678", "15912345678", "12812345678", "alice@example.com", "a.b-c@mail.example.org", "x@y",
      "192.168.0.1", "10.0.0.256", "1.2.3.4.5", "110101199003077578", "11010119900307757X", "6222021234567890",
      "62220212345678901234", "\xe4\xba\xac" "A12345", "\xe7\xb2\xa4" "B1234\xe5\xad\xa6", "E12345678", "G123456789",
      "P1234567", "\xe5\xb9\xbf\xe4\xb8\x9c\xe7\x9c\x81", "\xe6\xb7\xb1\xe5\x9c\xb3\xe5\xb8\x82",
      "\xe5\x8d\x97\xe5\xb1\xb1\xe5\x8c\xba", "\xe8\xa1\x97\xe9\x81\x93", "\xe4\xb8\xad\xe6\x96\x87", "the", "<", ">",
      ".", "-", "_", "&", "?", "CONFIDENTIAL", "Budget", "salaries", "RoadMap", "roadma", "plan", "2024-06-01",
      "\xe5\x8f\xb7\xe6\xa5\xbc"};
  const std::vector<std::string> glue = {" ", " ", "\t", ",", "\xe3\x80\x82", "/", "", "\n", "\r\n"};
  std::mt19937 rng(20261217);
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string t;
    int n = 1 + static_cast<int>(rng() % 40);
    for (int w = 0; w < n; ++w) {
      t += words[rng() % words.size()];
      t += glue[rng() % glue.size()];
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

using Hit = std::tuple<int, size_t, size_t>;  // kind (0 for a keyword), start, end

}  // namespace

TEST(EdlpDetectorOracle, HitsEqualPcre2OnMixedCorpus) {
  std::vector<Rule> rules;
  for (int type = 1; type <= 8; ++type) rules.push_back({.tag = "kind" + std::to_string(type), .content = One(Sensitive(type))});
  for (const auto& k : kKeywords) rules.push_back({.tag = "kw-" + k, .content = One(Contain(k, true))});
  d::EDLPDetectionEngine engine(Policy(rules));

  std::vector<std::pair<std::string, std::unique_ptr<Pcre>>> oracles;
  for (int type = 1; type <= 8; ++type) {
    oracles.emplace_back("kind" + std::to_string(type), std::make_unique<Pcre>(m::SensitiveDataPattern(type), 0));
  }
  for (const auto& k : kKeywords) oracles.emplace_back("kw-" + k, std::make_unique<Pcre>(k, PCRE2_CASELESS | PCRE2_LITERAL));
  for (const auto& o : oracles) ASSERT_TRUE(o.second->ok()) << o.first;

  int compared = 0, gave_up = 0, hits = 0;
  for (const auto& text : Corpus()) {
    auto got = engine.DetectSensitiveData(pb::DLP_FILETYPE_TEXT, text, "/corpus.txt");
    for (size_t i = 0; i < oracles.size(); ++i) {
      const auto& [tag, pcre] = oracles[i];
      bool limit = false;
      auto want = pcre->Find(text, limit);
      if (limit) {
        ++gave_up;
        continue;
      }
      ++compared;
      const auto* found = got.Find(tag);
      ASSERT_EQ(found != nullptr, want.has_value()) << tag << " on: " << text;
      if (!want) continue;
      ++hits;
      ASSERT_EQ(found->size(), 1u);
      const auto& h = (*found)[0];
      int kind = i < 8 ? static_cast<int>(i) + 1 : 0;
      EXPECT_EQ(Hit(h.SensitiveDataType, h.Start, h.End), Hit(kind, want->first, want->second))
          << tag << " on: " << text;
    }
  }
  EXPECT_GT(hits, 500);
  // PCRE2 must decide nearly everything for the comparison to mean something.
  EXPECT_LT(gave_up * 20, compared) << "PCRE2 gave up " << gave_up << " times";
}
