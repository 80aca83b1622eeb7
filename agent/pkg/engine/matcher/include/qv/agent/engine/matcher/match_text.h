// A text on its way through rule trees, with what the matchers of one
// detection share: its lower-cased form, made once on first use, and the
// candidates of a prefilter, which runs the expressions and keywords of all
// the trees in one pass so that each matcher confirms a candidate (with its
// own expression, as before) instead of scanning the text again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/set.h>

namespace qv::agent::engine::matcher {

class LowerText;
class StringEngine;
class StringMatcher;
class Prefilter;

// One text, used by one thread at a time (it fills itself in on first use).
// The text must outlive it.
class MatchText {
 public:
  explicit MatchText(std::string_view text, const Prefilter* prefilter = nullptr);
  ~MatchText();
  MatchText(const MatchText&) = delete;
  MatchText& operator=(const MatchText&) = delete;

  std::string_view str() const { return text_; }
  // The text lower-cased (full Unicode, root locale) with its offset map.
  const LowerText& Lower() const;
  // Whether the prefilter covers `m` (then MayMatch answers for it).
  bool Prefiltered(const StringMatcher& m) const;
  // False only when the prefilter proved that prefilter pattern `sub` of `m`
  // cannot match this text.
  bool MayMatch(const StringMatcher& m, size_t sub) const;

 private:
  std::string_view text_;
  const Prefilter* prefilter_;
  mutable std::unique_ptr<LowerText> lower_;
  mutable bool scanned_ = false, all_ = false;
  mutable std::vector<uint8_t> candidates_;  // by set index
};

// What a matcher hands the prefilter: an expression that matches the text
// as it is (RE2 syntax, unanchored) wherever the matcher could match.
struct PrefilterPattern {
  std::string Expr;
  // An ASCII keyword compared ignoring case: "(?i)" folds like the
  // lower-casing except for U+0130, whose lower case holds an "i".
  bool FoldsAsciiCase = false;
};

// One RE2::Set over the prefilter patterns of every matcher of some engines
// (the same expression once). Immutable once built; shared by threads.
class Prefilter {
 public:
  // Null when no matcher has patterns or the set does not compile.
  static std::shared_ptr<const Prefilter> Build(const std::vector<const StringEngine*>& engines);

 private:
  friend class MatchText;
  Prefilter() = default;
  // Set indices of m's patterns; null when m is not covered.
  const std::vector<int>* Indices(const StringMatcher& m) const;
  // Marks the candidates; `all` when every pattern must be taken as one.
  void Scan(std::string_view text, std::vector<uint8_t>& candidates, bool& all) const;

  std::unique_ptr<re2::RE2::Set> set_;
  size_t size_ = 0;
  std::vector<std::pair<const StringMatcher*, std::vector<int>>> matchers_;  // sorted by address
  std::vector<int> folds_ascii_;  // indices of FoldsAsciiCase patterns
  int dotted_capital_i_ = -1;     // index of U+0130 itself, when folds_ascii_ is not empty
};

}  // namespace qv::agent::engine::matcher
