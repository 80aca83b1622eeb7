// Rule trees: And, Or and single-matcher nodes.
#include <utility>
#include <vector>

#include "qv/agent/engine/matcher/matcher.h"

namespace qv::agent::engine::matcher {

namespace {

using Pb = quorvane::ostralune::engine::v1::StringMatchEngine;
using Engines = std::vector<std::shared_ptr<const StringEngine>>;

// Matches only when every child does, returning the children's hits joined in rule order.
class AndStringMatchEngine final : public StringEngine {
 public:
  explicit AndStringMatchEngine(Engines rules) : AndRules(std::move(rules)) {}
  std::optional<std::vector<MatchInfo>> Match(const MatchText& text) const override {
    // Without this test an empty rule list would return an empty but present vector, which callers
    // read as a match.
    if (AndRules.empty()) return std::nullopt;
    std::vector<MatchInfo> all;
    for (const auto& e : AndRules) {
      auto r = e->Match(text);
      // One failing child ends the walk and discards the hits gathered so far.
      if (!r) return std::nullopt;
      for (auto& i : *r) all.push_back(std::move(i));
    }
    return all;
  }
  void ForEachMatcher(const std::function<void(const StringMatcher&)>& fn) const override {
    for (const auto& e : AndRules) e->ForEachMatcher(fn);
  }
  Engines AndRules;
};

// The first child that matches decides and later ones are not run, so rule order picks which
// reasons are reported. With no children it never matches.
class OrStringMatchEngine final : public StringEngine {
 public:
  explicit OrStringMatchEngine(Engines rules) : OrRules(std::move(rules)) {}
  std::optional<std::vector<MatchInfo>> Match(const MatchText& text) const override {
    for (const auto& e : OrRules) {
      if (auto r = e->Match(text)) return r;
    }
    return std::nullopt;
  }
  void ForEachMatcher(const std::function<void(const StringMatcher&)>& fn) const override {
    for (const auto& e : OrRules) e->ForEachMatcher(fn);
  }
  Engines OrRules;
};

// Leaf of the tree: turns one matcher's hit into a one-element list. The pointer is dereferenced
// unchecked, so it must not be null.
class MatcherStringMatchEngine final : public StringEngine {
 public:
  explicit MatcherStringMatchEngine(std::shared_ptr<const StringMatcher> m) : Matcher(std::move(m)) {}
  std::optional<std::vector<MatchInfo>> Match(const MatchText& text) const override {
    auto r = Matcher->Match(text);
    if (!r) return std::nullopt;
    return std::vector<MatchInfo>{std::move(*r)};
  }
  // Hands out the held matcher itself, not a copy, because the prefilter finds patterns by matcher
  // address.
  void ForEachMatcher(const std::function<void(const StringMatcher&)>& fn) const override { fn(*Matcher); }
  std::shared_ptr<const StringMatcher> Matcher;
};

// Used only for the error text; an unset rule falls to the default name.
std::string CaseName(Pb::RuleCase c) {
  switch (c) {
    case Pb::kNotRule: return "StringMatchEngine_NotRule";
    case Pb::kAny: return "StringMatchEngine_Any";
    default: return "<nil>";
  }
}

Result<std::shared_ptr<const StringEngine>> Build(const Pb& msg, int depth);

// The first child that fails to build fails the whole set, so a tree never exists with a rule
// silently left out.
Result<Engines> BuildAll(const Pb::Set& set, int depth) {
  Engines out;
  out.reserve(static_cast<size_t>(set.rules_size()));
  for (const auto& rule : set.rules()) {
    auto e = Build(rule, depth + 1);
    if (!e.ok()) return e.error();
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<std::shared_ptr<const StringEngine>> Build(const Pb& msg, int depth) {
  // The root is level 1 and a matcher counts as a level: 99 nested sets around one matcher build,
  // 100 are refused. Testing before the switch stops the recursion at the first level too deep.
  if (depth > kMaxEngineDepth) {
    return Error("NewStringEngine failed, rule tree nested deeper than " + std::to_string(kMaxEngineDepth) +
                 " levels");
  }
  switch (msg.rule_case()) {
    case Pb::kAndRules: {
      auto rules = BuildAll(msg.and_rules(), depth);
      if (!rules.ok()) return rules.error();
      return std::shared_ptr<const StringEngine>(std::make_shared<AndStringMatchEngine>(std::move(rules).value()));
    }
    case Pb::kOrRules: {
      auto rules = BuildAll(msg.or_rules(), depth);
      if (!rules.ok()) return rules.error();
      return std::shared_ptr<const StringEngine>(std::make_shared<OrStringMatchEngine>(std::move(rules).value()));
    }
    case Pb::kMatcher: {
      auto m = NewStringMatcher(msg.matcher());
      if (!m.ok()) return m.error();
      return std::shared_ptr<const StringEngine>(std::make_shared<MatcherStringMatchEngine>(std::move(m).value()));
    }
    // Not, Any and unset rules are refused here, and the error travels up through every enclosing
    // set.
    default:
      return Error("NewStringEngine failed, not support StringMatchEngine.Rule type found, detail: " +
                   CaseName(msg.rule_case()));
  }
}

}  // namespace

Result<std::shared_ptr<const StringEngine>> NewStringEngine(const Pb& msg) { return Build(msg, 1); }

}  // namespace qv::agent::engine::matcher
