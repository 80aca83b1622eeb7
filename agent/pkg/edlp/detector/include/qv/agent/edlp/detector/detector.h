// Sensitive-file rules of a policy, compiled once: which tags a file carries
// by its type, its name and its content. Immutable once built; every worker
// reads the same engine without locks.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfg/v2/dlp.pb.h"
#include "qv/agent/engine/matcher/matcher.h"

namespace qv::agent::edlp::detector {

namespace matcher = qv::agent::engine::matcher;

struct SensitiveFileMatchEngine {
  std::shared_ptr<const matcher::StringEngine> FileContentMatchEngine;  // null: no content condition
  std::set<int> InnerFileTypes;                                         // DlpBuiltInFileType, never UNKNOWN
  std::vector<std::shared_ptr<const matcher::StringMatcher>> CustomFileTypes;  // on the extension, dot included
  std::shared_ptr<const matcher::StringEngine> FileNameMatchEngine;     // null: no name condition
  std::string Tag;
};

// Tags in the order their first rule matched (the policy's rule order),
// each with its content hits; an empty list means matched without content.
class DetectionResult {
 public:
  using Entry = std::pair<std::string, std::vector<matcher::MatchInfo>>;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Null when the tag did not match.
  const std::vector<matcher::MatchInfo>* Find(std::string_view tag) const;
  std::vector<matcher::MatchInfo>& Slot(const std::string& tag);

 private:
  std::vector<Entry> entries_;
};

class EDLPDetectionEngine {
 public:
  // Rules or file types that do not compile are logged and left out.
  explicit EDLPDetectionEngine(const quorvane::ostralune::cfg::v2::DlpCfg& policy);

  DetectionResult DetectSensitiveData(int built_in_type, std::string_view text, std::string_view path) const;

  const std::vector<SensitiveFileMatchEngine>& SensitiveFileMatchEngines() const { return rules_; }

 private:
  std::vector<SensitiveFileMatchEngine> rules_;
  // Every content rule's expressions and keywords in one pass over a text;
  // null when none can be prefiltered.
  std::shared_ptr<const matcher::Prefilter> content_prefilter_;
};

}  // namespace qv::agent::edlp::detector
