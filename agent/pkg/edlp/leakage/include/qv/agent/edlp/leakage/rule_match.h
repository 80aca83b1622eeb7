// Which leakage rule of the policy applies to one examined file. The file's
// tags come from the sensitive-file rules (type, name, text) and from the
// sensitive repository engine; the first rule by priority that shares a tag
// with the file wins, repository tags (git, then svn) before file tags.
// On a match the event under construction receives the target type, the
// tag, the detection details and the rule's description.
//
// Hit texts and their contexts go into the event only: logs carry tags,
// kinds and counts.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfg/v2/dlp.pb.h"
#include "event/v2/dlp_event.pb.h"
#include "qv/agent/edlp/detector/detector.h"
#include "qv/agent/edlp/extractor/extractor.h"
#include "qv/agent/engine/matcher/matcher.h"
#include "qv/context.h"

namespace qv::agent::edlp::leakage {

namespace cfg = quorvane::ostralune::cfg::v2;
namespace ev = quorvane::ostralune::event::v2;

// What rule matching writes into the event under construction.
class TargetBuilder {
 public:
  virtual ~TargetBuilder() = default;
  virtual void WithFileInfo(const struct stat& st) = 0;
  virtual void WithFileMd5(const std::string& md5) = 0;
  virtual void WithDlpLeakTargetFile(const ev::DlpLeakTargetFile& file) = 0;
  // The target file record kept by WithDlpLeakTargetFile; null when none.
  virtual ev::DlpLeakTargetFile* GetDlpLeakTargetFile() = 0;
  virtual void WithDlpLeakTargetType(cfg::DlpLeakTargetType type) = 0;
  virtual void WithDlpLeakTargetTag(const std::string& tag) = 0;
  virtual void WithConfigDesc(const ev::ConfigDesc& desc) = 0;
};

struct RepoTags {
  std::vector<std::string> tags;
  cfg::DlpLeakTargetType type = cfg::DLP_LEAK_TARGET_TYPE_FILE;  // git or svn when tags is not empty
};

// The sensitive repository engine as rule matching uses it. When it returns
// tags it has already stored the repository target in the builder.
class RepoTagSource {
 public:
  virtual ~RepoTagSource() = default;
  virtual bool Enabled() const = 0;
  virtual RepoTags DetectRepoTags(const std::string& path, TargetBuilder& builder) const = 0;
};

struct FileTags {
  std::vector<std::string> tags;
  std::map<std::string, std::string> contexts;              // tag -> detection lines
  std::map<std::string, std::vector<int>> sensitive_types;  // tag -> one kind per hit
  std::map<std::string, std::vector<std::string>> keywords; // tag -> one text per keyword hit
};

struct Tags {
  std::map<cfg::DlpLeakTargetType, std::vector<std::string>> by_target;  // always the three keys
  std::map<std::string, std::string> contexts;
  std::map<std::string, std::vector<int>> sensitive_types;
  std::map<std::string, std::vector<std::string>> keywords;
};

struct Outcome {
  bool none = true;                    // no rule applies
  std::optional<cfg::DlpRuleCfg> rule; // the matched rule
};

// Label of a sensitive-data kind in detection lines.
std::string_view SensitiveDataLabel(int type);

struct Options {
  std::shared_ptr<const extractor::Extractor> extractor;
  std::shared_ptr<const detector::EDLPDetectionEngine> detection;
  std::shared_ptr<const RepoTagSource> repo;  // null: no repository tags
};

// Read-only after construction; any number of workers may call it at once,
// each with its own builder.
class RuleMatcher {
 public:
  RuleMatcher(const cfg::DlpCfg& policy, Options opts);

  Outcome MatchLeakageRule(const Context& ctx, const std::vector<engine::matcher::LeakageMatcher>& matchers,
                           const std::string& path, TargetBuilder& builder) const;
  // Same over a file the caller opened: detection reads this descriptor, and
  // `md5` (when not empty) is its digest, so the file is not hashed again.
  Outcome MatchLeakageRule(const Context& ctx, const std::vector<const engine::matcher::LeakageMatcher*>& matchers,
                           const extractor::ExaminedFile& file, const std::string& md5, TargetBuilder& builder) const;
  Tags ExtractTags(const Context& ctx, const std::string& path, TargetBuilder& builder) const;
  FileTags DetectFileTags(const Context& ctx, const std::string& path, TargetBuilder& builder) const;
  FileTags DetectFileTags(const Context& ctx, const extractor::ExaminedFile& file, const std::string& md5,
                          TargetBuilder& builder) const;

 private:
  Tags ExtractTags(const Context& ctx, const std::string& path, const extractor::ExaminedFile* file,
                   const std::string& md5, TargetBuilder& builder) const;
  Outcome Match(const std::vector<const engine::matcher::LeakageMatcher*>& matchers, Tags tags,
                TargetBuilder& builder) const;
  bool has_file_rules_;
  Options opts_;
};

}  // namespace qv::agent::edlp::leakage
