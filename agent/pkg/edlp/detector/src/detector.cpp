/*
 * Compiles a policy's sensitive-file rules and tests files against them. The constructor turns
 * each rule into matchers through Compile and builds one content prefilter over all of them.
 * DetectSensitiveData then checks type, name and content in that order for each rule, and collects
 * hits by tag in a DetectionResult.
 */
#include "qv/agent/edlp/detector/detector.h"

#include "qv/agent/edlp/extractor/file_type.h"
#include "qv/agent/log/logger.h"

namespace qv::agent::edlp::detector {

namespace pb = quorvane::ostralune::cfg::v2;

// The pointer refers into entries_, so a later Slot call that adds a tag may invalidate it.
const std::vector<matcher::MatchInfo>* DetectionResult::Find(std::string_view tag) const {
  for (const auto& e : entries_) {
    if (e.first == tag) return &e.second;
  }
  return nullptr;
}

// Finds or appends, so tags keep the order of their first match. Use the reference before the next
// Slot call, which may move the entries.
std::vector<matcher::MatchInfo>& DetectionResult::Slot(const std::string& tag) {
  for (auto& e : entries_) {
    if (e.first == tag) return e.second;
  }
  entries_.emplace_back(tag, std::vector<matcher::MatchInfo>{});
  return entries_.back().second;
}

namespace {

// One rule, or nothing when its content or name condition does not compile.
std::optional<SensitiveFileMatchEngine> Compile(const pb::DlpSensitiveFileInfo& rule) {
  const auto& log = log::DlpLogger();
  SensitiveFileMatchEngine e;
  if (rule.has_detect_file_content()) {
    auto content = matcher::NewStringEngine(rule.detect_file_content());
    if (!content.ok()) {
      log.WithError(content.error()).Error("failed to build keyword string match engine");
      return std::nullopt;
    }
    e.FileContentMatchEngine = *content;
  }
  if (rule.has_detect_file_name()) {
    auto name = matcher::NewStringEngine(rule.detect_file_name());
    if (!name.ok()) {
      log.WithError(name.error()).Error("failed to build name string match engine");
      return std::nullopt;
    }
    e.FileNameMatchEngine = *name;
  }
  for (const auto& ft : rule.detect_file_type()) {
    if (ft.has_built_in_type()) {
      if (ft.built_in_type() != pb::DLP_FILETYPE_UNKNOWN) e.InnerFileTypes.insert(ft.built_in_type());
    } else if (ft.has_user_defined_type()) {
      auto m = matcher::NewStringMatcher(ft.user_defined_type());
      if (!m.ok()) {
        log.WithError(m.error()).Error("failed to build file type matcher");
        // A file type that does not compile drops only itself, while a bad content or name
        // condition above drops the whole rule.
        continue;
      }
      e.CustomFileTypes.push_back(*m);
    }
  }
  e.Tag = rule.sensitive_tag();
  return e;
}

// "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and one ending in a slash
// gives an empty name.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

EDLPDetectionEngine::EDLPDetectionEngine(const pb::DlpCfg& policy) {
  for (const auto& rule : policy.data_discovery_cfg().sensitive_file_detect_rules()) {
    if (auto e = Compile(rule)) rules_.push_back(std::move(*e));
  }
  std::vector<const matcher::StringEngine*> content;
  // The pointers are borrowed from rules_, and one is null for a rule without a content condition.
  for (const auto& r : rules_) content.push_back(r.FileContentMatchEngine.get());
  content_prefilter_ = matcher::Prefilter::Build(content);
}

DetectionResult EDLPDetectionEngine::DetectSensitiveData(int built_in_type, std::string_view text,
                                                         std::string_view path) const {
  const auto& log = log::DlpLogger();
  DetectionResult out;
  // Lower-cased once and prefiltered once for all rules, on first need.
  const matcher::MatchText content(text, content_prefilter_.get());
  for (const auto& rule : rules_) {
    log.Debug("matching file tag: " + rule.Tag);
    bool by_custom_type = false;
    if (!rule.InnerFileTypes.empty() || !rule.CustomFileTypes.empty()) {
      // A built-in type match leaves by_custom_type false, so content is still checked. The
      // extension matchers run only when the built-in type is not listed.
      if (!rule.InnerFileTypes.contains(built_in_type)) {
        std::string_view ext = extractor::Extension(path);
        for (const auto& m : rule.CustomFileTypes) {
          if (m->Match(ext)) {
            by_custom_type = true;
            break;
          }
        }
        if (!by_custom_type) continue;
      }
    }
    log.Debug("file type matched");
    if (rule.FileNameMatchEngine && !rule.FileNameMatchEngine->Match(BaseName(path))) continue;
    log.Debug("file name matched");
    // A match by custom extension settles the rule without looking at the content, even when the
    // rule has a content condition.
    if (!rule.FileContentMatchEngine || by_custom_type) {
      log.Debug("file content matched");
      // Creates the tag's entry if needed and empties it, which also drops hits that an earlier
      // rule stored under the same tag.
      out.Slot(rule.Tag).clear();
      continue;
    }
    auto hits = rule.FileContentMatchEngine->Match(content);
    if (!hits) continue;
    log.Debug("file content matched");
    // Rules sharing a tag add their hits to one entry.
    auto& slot = out.Slot(rule.Tag);
    for (auto& h : *hits) slot.push_back(std::move(h));
  }
  return out;
}

}  // namespace qv::agent::edlp::detector
