// The single matchers, one per case of the rule message's pattern choice.
#include <algorithm>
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

enum class Kind { kExact, kPrefix, kSuffix };

class FixedMatcher final : public StringMatcher {
 public:
  FixedMatcher(Kind kind, std::string pattern, bool ignore_case)
      : kind_(kind), pattern_(std::move(pattern)), ignore_case_(ignore_case) {}

  std::optional<MatchInfo> Match(std::string_view text) const override {
    std::string lowered;
    if (ignore_case_) {
      lowered = ToLower(text);
      text = lowered;
    }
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
  ContainMatcher(std::string pattern, bool ignore_case) : pattern_(std::move(pattern)), ignore_case_(ignore_case) {}

  std::optional<MatchInfo> Match(std::string_view text) const override {
    size_t start = 0, end = 0;
    if (!ignore_case_) {
      start = Find(text, pattern_);
      if (start == std::string_view::npos) return std::nullopt;
      end = start + pattern_.size();
    } else {
      // Find the hit in the lower-cased text, then cut the context from the
      // incoming text at the offsets the lower-casing maps back to.
      LowerText lower(text);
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

 private:
  std::string pattern_;
  bool ignore_case_;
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

  std::optional<MatchInfo> Match(std::string_view text) const override {
    size_t start = 0, end = 0;
    if (!FindMatch(*re_, text, start, end)) return std::nullopt;
    MatchInfo info;
    info.Reason = ExtractContextString(text, start, end);
    info.Start = start;
    info.End = end;
    return info;
  }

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

  std::optional<MatchInfo> Match(std::string_view text) const override {
    std::vector<int> which;
    bool filtered = false;
    if (set_) {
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
