// The regex and sensitive-data hits checked against PCRE2, an independent
// engine, on a generated corpus of mixed ASCII and CJK lines.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qv/agent/engine/matcher/matcher.h"
#include "qv/agent/engine/matcher/sensitive_data.h"

namespace m = qv::agent::engine::matcher;
using quorvane::ostralune::engine::v1::StringMatcher;

namespace {

// Owns one compiled pattern with the match data and limit it runs under. The PCRE2 free functions
// accept null, so an object whose compile failed can still be destroyed. Find hands code_ and
// data_ straight to PCRE2, so callers must see ok() return true first.
class Pcre {
 public:
  explicit Pcre(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // PCRE2_UTF makes a dot take a whole character, so "\xe4\xb8\xad." spans the three-byte
    // character and all bytes of the next one. Offsets are still counted in bytes.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off,
                          nullptr);
    data_ = code_ ? pcre2_match_data_create_from_pattern(code_, nullptr) : nullptr;
    ctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx_, 200000);
  }
  ~Pcre() {
    pcre2_match_context_free(ctx_);
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool ok() const { return code_ != nullptr; }
  // Leftmost match as [start, end); `gave_up` when PCRE2's backtracking hit
  // its match limit (the e-mail expression is exponential for backtracking
  // engines on long runs of letters and digits).
  std::optional<std::pair<size_t, size_t>> Find(std::string_view text, bool& gave_up) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, ctx_);
    gave_up = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT;
    if (rc < 0) return std::nullopt;
    // The vector belongs to data_ and the next Find overwrites it, so its first pair, the whole
    // match, is copied out.
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1]));
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
};

std::vector<std::string> Corpus() {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\xac"
  // followed directly by A12345 would be read as one oversized escape.
  const std::vector<std::string> pieces = {
      "call", "13812345678", "15912345678", "12812345678", "alice@example.com", "a.b-c@mail.example.org",
      "x@y", "192.168.0.1", "10.0.0.256", "1.2.3.4.5", "110101199003077578", "11010119900307757X",
      "6222021234567890", "62220212345678901234", "\xe4\xba\xac" "A12345", "\xe7\xb2\xa4" "B1234\xe5\xad\xa6",
      "E12345678", "G123456789", "P1234567", "\xe5\xb9\xbf\xe4\xb8\x9c\xe7\x9c\x81", "\xe6\xb7\xb1\xe5\x9c\xb3\xe5\xb8\x82",
      "\xe5\x8d\x97\xe5\xb1\xb1\xe5\x8c\xba", "\xe8\xa1\x97\xe9\x81\x93", "\xe4\xb8\xad\xe6\x96\x87", "the", "<", ">",
      ".", "-", "_", "&", "?", "secret42", "SECRET-7", "2024-06-01", "plan", "\xe5\x8f\xb7\xe6\xa5\xbc"};
  // The space is listed twice and so drawn two times in seven. The empty glue joins pieces
  // directly, as in "call13812345678", which tests where a hit may begin and end.
  const std::vector<std::string> glue = {" ", " ", "\t", ",", "\xe3\x80\x82", "/", ""};
  // The fixed seed, with plain remainders instead of a library distribution, gives the same lines
  // on every run and standard library, so a failure can be repeated.
  std::mt19937 rng(20261217);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    int words = 1 + static_cast<int>(rng() % 12);
    for (int w = 0; w < words; ++w) {
      line += pieces[rng() % pieces.size()];
      line += glue[rng() % glue.size()];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A failed ASSERT leaves only this function, so the calling loop still goes on to its next
// pattern.
void ExpectSameHits(const StringMatcher& sm, std::string_view pattern, int32_t type) {
  auto matcher = m::NewStringMatcher(sm);
  ASSERT_TRUE(matcher.ok()) << matcher.error().Text();
  Pcre oracle(pattern);
  ASSERT_TRUE(oracle.ok()) << pattern;
  int hits = 0, gave_up = 0;
  const auto corpus = Corpus();
  for (const auto& line : corpus) {
    bool limit = false;
    auto want = oracle.Find(line, limit);
    if (limit) {
      ++gave_up;
      continue;
    }
    auto got = (*matcher)->Match(line);
    // Fatal, because the checks below dereference both results.
    ASSERT_EQ(got.has_value(), want.has_value()) << pattern << " on: " << line;
    if (!want) continue;
    ++hits;
    EXPECT_EQ(got->Reason, m::ExtractContextString(line, want->first, want->second)) << pattern << " on: " << line;
    EXPECT_EQ(std::make_pair(got->Start, got->End), *want) << pattern << " on: " << line;
    EXPECT_EQ(got->SensitiveDataType, type);
  }
  // Without this, a pattern that neither engine ever matches would pass having compared no
  // offsets.
  EXPECT_GT(hits, 0) << pattern << " never hit the corpus";
  // PCRE2 must decide most lines for the comparison to mean something.
  EXPECT_LT(gave_up * 5, static_cast<int>(corpus.size())) << pattern << ": PCRE2 gave up on " << gave_up << " lines";
}

}  // namespace

TEST(MatcherOracle, SensitiveDataHitsEqualPcre2) {
  const char* flags[] = {"", "contain_citizen_id", "contain_phone_num", "contain_bank_card_num",
                         "contain_license_plate_num", "contain_ip_addr", "contain_geo_addr", "contain_email",
                         "contain_passport_id"};
  // The type number indexes flags, whose first slot is a filler, so type 2 sets contain_phone_num
  // and also picks the pattern and the expected type.
  for (int32_t type = 1; type <= 8; ++type) {
    StringMatcher sm;
    auto* p = sm.mutable_contain_sensitive_data();
    p->GetReflection()->SetBool(p, p->GetDescriptor()->FindFieldByName(flags[type]), true);
    ExpectSameHits(sm, m::SensitiveDataPattern(type), type);
  }
}

TEST(MatcherOracle, RegexHitsEqualPcre2) {
  for (const std::string re : {"secret[0-9]+", "[A-Z]+-[0-9]", "\\d{4}-\\d{2}-\\d{2}", "(?:plan|the)\\s+\\w",
                               "\xe4\xb8\xad.", "@[a-z]+\\.", "^call"}) {
    StringMatcher sm;
    sm.set_regex(re);
    ExpectSameHits(sm, re, 0);
  }
}
