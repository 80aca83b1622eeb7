/*
 * Tests a text against the patterns of many matchers in one RE2::Set pass, so that a matcher whose
 * patterns are absent need not run its own search. Build collects the expressions from the engines
 * and gives each distinct one an index. MatchText holds one text, scans it at the first MayMatch
 * that needs the result and answers later calls from the stored flags. In doubt the answer is "may
 * match", which costs a search but loses no hit.
 */
#include <algorithm>
#include <map>

#include "lower.h"
#include "qv/agent/engine/matcher/match_text.h"
#include "qv/agent/engine/matcher/matcher.h"

namespace qv::agent::engine::matcher {

MatchText::MatchText(std::string_view text, const Prefilter* prefilter) : text_(text), prefilter_(prefilter) {}

MatchText::~MatchText() = default;

const LowerText& MatchText::Lower() const {
  if (!lower_) lower_ = std::make_unique<LowerText>(text_);
  return *lower_;
}

bool MatchText::Prefiltered(const StringMatcher& m) const { return prefilter_ && prefilter_->Indices(m); }

bool MatchText::MayMatch(const StringMatcher& m, size_t sub) const {
  const std::vector<int>* idx = prefilter_ ? prefilter_->Indices(m) : nullptr;
  // `sub` is the position of a pattern in the matcher's PrefilterPatterns(). With indexes {4, -1},
  // sub 0 goes on to flag 4, while sub 1 and sub 2 return true without a scan.
  if (!idx || sub >= idx->size() || (*idx)[sub] < 0) return true;
  if (!scanned_) {
    prefilter_->Scan(text_, candidates_, all_);
    scanned_ = true;
  }
  // all_ has to be tested first: after a failed scan the flags are still zero and would rule out
  // every matcher.
  return all_ || candidates_[static_cast<size_t>((*idx)[sub])];
}

std::shared_ptr<const Prefilter> Prefilter::Build(const std::vector<const StringEngine*>& engines) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  auto set = std::make_unique<re2::RE2::Set>(opt, re2::RE2::UNANCHORED);
  std::shared_ptr<Prefilter> p(new Prefilter());
  std::map<std::string, int> seen;
  std::map<const StringMatcher*, std::vector<int>> by_matcher;
  for (const StringEngine* e : engines) {
    if (!e) continue;
    e->ForEachMatcher([&](const StringMatcher& m) {
      if (by_matcher.contains(&m)) return;
      std::vector<int> idx;
      for (const auto& pat : m.PrefilterPatterns()) {
        auto it = seen.find(pat.Expr);
        // An expression shared by several matchers is added once and its index reused. Add returns
        // -1 for an expression it cannot parse; that value is not kept in `seen`.
        int i = it != seen.end() ? it->second : set->Add(pat.Expr, nullptr);
        if (it == seen.end() && i >= 0) {
          seen.emplace(pat.Expr, i);
          if (pat.FoldsAsciiCase) p->folds_ascii_.push_back(i);
        }
        idx.push_back(i);  // -1: not prefiltered, always a candidate
      }
      if (!idx.empty()) by_matcher.emplace(&m, std::move(idx));
    });
  }
  // U+0130 lower-cases to an "i" and a dot above: where it occurs, every
  // ASCII keyword compared ignoring case is a candidate. Found in the same pass.
  if (!p->folds_ascii_.empty()) p->dotted_capital_i_ = set->Add("\xC4\xB0", nullptr);
  // A set must be compiled after its last Add and before its first Match. A null result means no
  // prefilter, and MayMatch then answers true throughout.
  if (seen.empty() || (!p->folds_ascii_.empty() && p->dotted_capital_i_ < 0) || !set->Compile()) return nullptr;
  p->set_ = std::move(set);
  // Successful Adds are numbered from 0 without gaps, so this count covers every index: three
  // expressions take 0 to 2, U+0130 takes 3, and size_ is 4.
  p->size_ = seen.size() + (p->dotted_capital_i_ >= 0 ? 1 : 0);
  p->matchers_.assign(by_matcher.begin(), by_matcher.end());  // map order: by address
  return p;
}

const std::vector<int>* Prefilter::Indices(const StringMatcher& m) const {
  // std::less orders pointers to unrelated objects too, and in the same order as the map that
  // filled matchers_; a plain < would not guarantee that.
  auto it = std::lower_bound(matchers_.begin(), matchers_.end(), &m,
                             [](const auto& e, const StringMatcher* k) { return std::less<>()(e.first, k); });
  return it != matchers_.end() && it->first == &m ? &it->second : nullptr;
}

void Prefilter::Scan(std::string_view text, std::vector<uint8_t>& candidates, bool& all) const {
  candidates.assign(size_, 0);
  std::vector<int> which;
  re2::RE2::Set::ErrorInfo info{};
  // Match returns false both for no hit and for a failure, so its result is ignored and info.kind
  // tells the two apart.
  set_->Match(re2::StringPiece(text.data(), text.size()), &which, &info);
  // Out of memory in the set's automaton: every matcher scans for itself.
  if (info.kind != re2::RE2::Set::kNoError) {
    all = true;
    return;
  }
  for (int i : which) candidates[static_cast<size_t>(i)] = 1;
  if (dotted_capital_i_ >= 0 && candidates[static_cast<size_t>(dotted_capital_i_)]) {
    for (int i : folds_ascii_) candidates[static_cast<size_t>(i)] = 1;
  }
}

}  // namespace qv::agent::engine::matcher
