// Rule trees of string tests, built once from a policy's `StringMatchEngine`
// message and then applied to any number of texts.
//
// Each hit yields a `MatchInfo` whose reason is the matched pattern or a short
// piece of the text around the hit. Offsets are bytes of the UTF-8 text. Built
// objects are immutable: `Match` keeps no state, so one object may be used from
// any number of threads at once (RE2 objects are safe for concurrent matching).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/v2/dlp_rules.pb.h"
#include "engine/v1/string_matcher.pb.h"
#include "qv/agent/engine/matcher/match_text.h"
#include "qv/error.h"

namespace qv::agent::engine::matcher {

struct MatchInfo {
  std::string Reason;  // the matched pattern, or the context around the hit
  bool HasSensitiveData = false;
  int32_t SensitiveDataType = 0;  // DlpBuiltInSensitiveDataType, sensitive-data hits only
  std::string Tag;                // never set here; callers fill it
  // Byte offsets of the hit in the matched text, [Start, End): set for
  // contain, regular-expression and sensitive-data hits, 0 for the others.
  size_t Start = 0, End = 0;
};

class StringMatcher {
 public:
  virtual ~StringMatcher() = default;
  void IsStringMatcher() const {}
  // The hit's information, or nothing when the text does not match.
  std::optional<MatchInfo> Match(std::string_view text) const { return Match(MatchText(text)); }
  // The same, sharing the text's lower-cased form and prefilter candidates.
  virtual std::optional<MatchInfo> Match(const MatchText& text) const = 0;
  // Expressions a prefilter may run for this matcher (see MatchText); empty:
  // the matcher always scans for itself.
  virtual std::vector<PrefilterPattern> PrefilterPatterns() const { return {}; }
};

class StringEngine {
 public:
  virtual ~StringEngine() = default;
  void IsStringEngine() const {}
  // The information of every matcher that decided, or nothing for no match.
  std::optional<std::vector<MatchInfo>> Match(std::string_view text) const { return Match(MatchText(text)); }
  virtual std::optional<std::vector<MatchInfo>> Match(const MatchText& text) const = 0;
  // Every matcher of the tree, for building a prefilter.
  virtual void ForEachMatcher(const std::function<void(const StringMatcher&)>& fn) const = 0;
};

// Deepest rule tree NewStringEngine builds; deeper trees are refused so that
// neither the build nor a match can run the stack out.
inline constexpr int kMaxEngineDepth = 100;

Result<std::shared_ptr<const StringEngine>> NewStringEngine(
    const quorvane::ostralune::engine::v1::StringMatchEngine& msg);
Result<std::shared_ptr<const StringMatcher>> NewStringMatcher(
    const quorvane::ostralune::engine::v1::StringMatcher& msg);

// The built-in sensitive-data expressions, compiled.
class SensitiveDataMatcher;
std::shared_ptr<const SensitiveDataMatcher> NewSensitiveDataMatcher();

struct LeakageMatcher {
  std::set<std::string> Tags;
  std::vector<std::shared_ptr<const StringMatcher>> SignerMatchers;  // filled by the caller
  quorvane::ostralune::cfg::v2::DlpRuleCfg LeakageRule;
};
LeakageMatcher NewLeakageMatcher(const quorvane::ostralune::cfg::v2::DlpRuleCfg& rule);

// The piece of `text` around the hit [start, end): up to 100 bytes before and
// 40 after, stopping at white space, with the marker after the hit and any
// byte that is not valid UTF-8 removed.
std::string ExtractContextString(std::string_view text, size_t start, size_t end);

}  // namespace qv::agent::engine::matcher
