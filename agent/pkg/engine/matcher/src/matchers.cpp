// The single matchers, one per case of the rule message's pattern choice.
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <utility>
#include <vector>

#include "lower.h"
#include "qv/agent/engine/matcher/matcher.h"
#include "qv/agent/engine/matcher/sensitive_data.h"
#include <re2/set.h>

namespace qv::agent::engine::matcher {

namespace {

using Pb = quorvane::ostralune::engine::v1::StringMatcher;

// First occurrence of `needle` in `hay`; npos when none. An empty needle is
// found at 0.
size_t Find(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `needle` (ASCII, lower-cased) is at hay[i..] with ASCII letters in either case.
bool EqualFoldAt(std::string_view hay, size_t i, std::string_view needle) {
  for (size_t j = 0; j < needle.size(); ++j) {
    if (FoldAscii(hay[i + j]) != needle[j]) return false;
  }
  return true;
}

// First offset of `needle` (ASCII, lower-cased, not empty) in `hay`, ASCII
// letters matching in either case; npos when none. Sixteen places at a time
// are tested on the needle's first and last byte before a full compare.
size_t FindFoldAscii(std::string_view hay, std::string_view needle) {
  const size_t m = needle.size(), n = hay.size();
  if (m > n) return std::string_view::npos;
  size_t i = 0;
#if defined(__SSE2__)
  const char first = needle[0], last = needle[m - 1];
  auto case_bit = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
  const __m128i f = _mm_set1_epi8(first), l = _mm_set1_epi8(last);
  const __m128i fb = _mm_set1_epi8(case_bit(first)), lb = _mm_set1_epi8(case_bit(last));
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + m - 1));
    // For a letter, byte | 0x20 equals it exactly for its two cases.
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fb), f), _mm_cmpeq_epi8(_mm_or_si128(b, lb), l));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (EqualFoldAt(hay, at, needle)) return at;
    }
  }
#endif
  for (; i + m <= n; ++i) {
    if (FoldAscii(hay[i]) == needle[0] && EqualFoldAt(hay, i, needle)) return i;
  }
  return std::string_view::npos;
}

bool IsAsciiText(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Whether lower-casing `text` can give the ASCII letters of `needle` from
// anything but ASCII: U+0130 lower-cases to "i" and a dot above, U+212A
// (Kelvin) to "k"; no other character's lower case holds ASCII.
bool LowersIntoAscii(std::string_view text, std::string_view needle) {
  auto holds = [&](std::string_view seq) {
    return memmem(text.data(), text.size(), seq.data(), seq.size()) != nullptr;
  };
  return (needle.find('i') != std::string_view::npos && holds("\xC4\xB0")) ||
         (needle.find('k') != std::string_view::npos && holds("\xE2\x84\xAA"));
}

enum class Kind { kExact, kPrefix, kSuffix };

class FixedMatcher final : public StringMatcher {
 public:
  FixedMatcher(Kind kind, std::string pattern, bool ignore_case)
      : kind_(kind), pattern_(std::move(pattern)), ignore_case_(ignore_case) {}

  std::optional<MatchInfo> Match(const MatchText& in) const override {
    std::string_view text = ignore_case_ ? std::string_view(in.Lower().str()) : in.str();
    if (!Test(text)) return std::nullopt;
    MatchInfo info;
    info.Reason = pattern_;
    return info;
  }

 private:
  bool Test(std::string_view text) const {
    switch (kind_) {
      case Kind::kExact: return text == pattern_;
      case Kind::kPrefix: return text.starts_with(pattern_);
      case Kind::kSuffix: return text.ends_with(pattern_);
    }
    return false;
  }

  Kind kind_;
  std::string pattern_;  // lower-cased when ignore_case_
  bool ignore_case_;
};

class ContainMatcher final : public StringMatcher {
 public:
  ContainMatcher(std::string pattern, bool ignore_case)
      : pattern_(std::move(pattern)), ignore_case_(ignore_case), ascii_(!pattern_.empty() && IsAsciiText(pattern_)) {}

  std::optional<MatchInfo> Match(const MatchText& in) const override {
    if (!in.MayMatch(*this, 0)) return std::nullopt;
    std::string_view text = in.str();
    size_t start = 0, end = 0;
    if (!ignore_case_) {
      start = Find(text, pattern_);
      if (start == std::string_view::npos) return std::nullopt;
      end = start + pattern_.size();
    } else if (ascii_ && !LowersIntoAscii(text, pattern_)) {
      // Only ASCII lower-cases into an ASCII keyword here, one byte for one:
      // the hit and its offsets are those of the lower-cased text.
      start = FindFoldAscii(text, pattern_);
      if (start == std::string_view::npos) return std::nullopt;
      end = start + pattern_.size();
    } else {
      // Find the hit in the lower-cased text, then cut the context from the
      // incoming text at the offsets the lower-casing maps back to.
      const LowerText& lower = in.Lower();
      size_t at = Find(lower.str(), pattern_);
      if (at == std::string_view::npos) return std::nullopt;
      start = lower.SourceOffset(at);
      end = std::max(start, lower.SourceOffset(at + pattern_.size()));
    }
    MatchInfo info;
    info.Reason = ExtractContextString(text, start, end);
    info.Start = start;
    info.End = end;
    return info;
  }

  // The keyword itself; ignoring case only for ASCII keywords, whose case
  // RE2 folds as the lower-casing does (see PrefilterPattern).
  std::vector<PrefilterPattern> PrefilterPatterns() const override {
    if (pattern_.empty()) return {};
    if (!ignore_case_) return {{re2::RE2::QuoteMeta(pattern_), false}};
    if (!ascii_) return {};
    return {{"(?i)" + re2::RE2::QuoteMeta(pattern_), true}};
  }

 private:
  std::string pattern_;
  bool ignore_case_;
  bool ascii_;  // a keyword of ASCII bytes only
};

// Whole leftmost match of `re` in `text`, as byte offsets.
bool FindMatch(const re2::RE2& re, std::string_view text, size_t& start, size_t& end) {
  re2::StringPiece whole;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    return false;
  }
  start = static_cast<size_t>(whole.data() - text.data());
  end = start + whole.size();
  return true;
}

class RegexMatcher final : public StringMatcher {
 public:
  explicit RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}

  std::optional<MatchInfo> Match(const MatchText& in) const override {
    if (!in.MayMatch(*this, 0)) return std::nullopt;
    std::string_view text = in.str();
    size_t start = 0, end = 0;
    if (!FindMatch(*re_, text, start, end)) return std::nullopt;
    MatchInfo info;
    info.Reason = ExtractContextString(text, start, end);
    info.Start = start;
    info.End = end;
    return info;
  }

  std::vector<PrefilterPattern> PrefilterPatterns() const override { return {{re_->pattern(), false}}; }

 private:
  std::unique_ptr<re2::RE2> re_;
};

class SensitiveMatcher final : public StringMatcher {
 public:
  // Expressions in rising type order: the first that finds a hit decides.
  explicit SensitiveMatcher(std::vector<std::pair<int32_t, std::shared_ptr<const re2::RE2>>> res)
      : res_(std::move(res)) {
    // One pass over the text tells which expressions can match at all, so a
    // text without sensitive data costs one scan instead of one per kind.
    if (res_.size() < 2) return;
    re2::RE2::Options opt;
    opt.set_log_errors(false);
    auto set = std::make_unique<re2::RE2::Set>(opt, re2::RE2::UNANCHORED);
    for (const auto& entry : res_) {
      if (set->Add(entry.second->pattern(), nullptr) < 0) return;
    }
    if (set->Compile()) set_ = std::move(set);
  }

  std::optional<MatchInfo> Match(const MatchText& in) const override {
    std::string_view text = in.str();
    std::vector<int> which;
    bool filtered = false;
    const bool prefiltered = in.Prefiltered(*this);
    if (set_ && !prefiltered) {
      re2::RE2::Set::ErrorInfo info{};
      bool any = set_->Match(re2::StringPiece(text.data(), text.size()), &which, &info);
      // Out of memory in the set's automaton: fall back to every expression.
      if (info.kind == re2::RE2::Set::kNoError) {
        if (!any) return std::nullopt;
        filtered = true;
        std::sort(which.begin(), which.end());
      }
    }
    for (size_t i = 0; i < res_.size(); ++i) {
      if (filtered && !std::binary_search(which.begin(), which.end(), static_cast<int>(i))) continue;
      if (prefiltered && !in.MayMatch(*this, i)) continue;
      const auto& [type, re] = res_[i];
      size_t start = 0, end = 0;
      if (!FindMatch(*re, text, start, end)) continue;
      MatchInfo info;
      info.Reason = ExtractContextString(text, start, end);
      info.HasSensitiveData = true;
      info.SensitiveDataType = type;
      info.Start = start;
      info.End = end;
      return info;
    }
    return std::nullopt;
  }

  std::vector<PrefilterPattern> PrefilterPatterns() const override {
    std::vector<PrefilterPattern> out;
    for (const auto& entry : res_) out.push_back({entry.second->pattern(), false});
    return out;
  }

 private:
  std::vector<std::pair<int32_t, std::shared_ptr<const re2::RE2>>> res_;
  std::unique_ptr<re2::RE2::Set> set_;  // null when it could not be built
};

std::shared_ptr<const StringMatcher> Fixed(Kind kind, const Pb::Pattern& p) {
  std::string value = p.ignore_case() ? ToLower(p.value()) : p.value();
  return std::make_shared<FixedMatcher>(kind, std::move(value), p.ignore_case());
}

std::shared_ptr<const StringMatcher> Sensitive(const Pb::SensitiveDataPattern& p) {
  const bool flags[8] = {p.contain_citizen_id(),        p.contain_phone_num(), p.contain_bank_card_num(),
                         p.contain_license_plate_num(), p.contain_ip_addr(),   p.contain_geo_addr(),
                         p.contain_email(),             p.contain_passport_id()};
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  std::vector<std::pair<int32_t, std::shared_ptr<const re2::RE2>>> res;
  for (int32_t type = 1; type <= 8; ++type) {
    if (!flags[type - 1]) continue;
    res.emplace_back(type, std::make_shared<const re2::RE2>(SensitiveDataPattern(type), opt));
  }
  return std::make_shared<SensitiveMatcher>(std::move(res));
}

}  // namespace

Result<std::shared_ptr<const StringMatcher>> NewStringMatcher(const Pb& msg) {
  switch (msg.match_pattern_case()) {
    case Pb::kExact: return Fixed(Kind::kExact, msg.exact());
    case Pb::kPrefix: return Fixed(Kind::kPrefix, msg.prefix());
    case Pb::kSuffix: return Fixed(Kind::kSuffix, msg.suffix());
    case Pb::kContain: {
      const auto& p = msg.contain();
      std::string value = p.ignore_case() ? ToLower(p.value()) : p.value();
      return std::shared_ptr<const StringMatcher>(std::make_shared<ContainMatcher>(std::move(value), p.ignore_case()));
    }
    case Pb::kRegex: {
      re2::RE2::Options opt;
      opt.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(msg.regex(), opt);
      if (!re->ok()) return Error("NewStringMatcher failed: " + re->error());
      return std::shared_ptr<const StringMatcher>(std::make_shared<RegexMatcher>(std::move(re)));
    }
    case Pb::kContainSensitiveData: return Sensitive(msg.contain_sensitive_data());
    case Pb::MATCH_PATTERN_NOT_SET: break;
  }
  return Error("NewStringMatcher failed, not support StringMatcher.MatchPattern type found, detail: <nil>");
}

LeakageMatcher NewLeakageMatcher(const quorvane::ostralune::cfg::v2::DlpRuleCfg& rule) {
  LeakageMatcher m;
  m.Tags.insert(rule.match_sensitive_tag().begin(), rule.match_sensitive_tag().end());
  m.LeakageRule = rule;
  return m;
}

}  // namespace qv::agent::engine::matcher
