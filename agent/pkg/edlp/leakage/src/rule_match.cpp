/*
 * Turns one examined file into tags, then picks the first matcher whose tag set shares one of
 * them. Control runs from MatchLeakageRule through ExtractTags, which gathers file tags and
 * repository tags, into Match, which makes the choice. The builder is the state shared between the
 * steps: detection stores the file record in it, and Match later adds the winning tag's details to
 * that same record, so extraction has to finish before matching starts. The matcher object itself
 * is not changed by these calls.
 */
#include "qv/agent/edlp/leakage/rule_match.h"

#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"

namespace qv::agent::edlp::leakage {

namespace {

// Tags by target type, for the debug log.
std::string ShowTags(const std::map<cfg::DlpLeakTargetType, std::vector<std::string>>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [type, tags] : m) {
    if (!first) s += " ";
    first = false;
    s += std::to_string(type) + ":[";
    for (size_t i = 0; i < tags.size(); ++i) s += (i ? " " : "") + tags[i];
    s += "]";
  }
  return s + "]";
}

// How many entries each tag has: the texts themselves stay out of the log.
template <class Map>
std::string ShowCounts(const Map& m) {
  // For keywords {"a": two texts} this gives map[a:2]. For contexts the mapped value is a string,
  // so the number is its length in bytes.
  std::string s = "map[";
  bool first = true;
  for (const auto& [tag, v] : m) {
    if (!first) s += " ";
    first = false;
    s += tag + ":" + std::to_string(v.size());
  }
  return s + "]";
}

// A std::set iterates in sorted order, so the same tags give the same text: {"b", "a"} prints as
// map[a:true b:true].
std::string ShowSet(const std::set<std::string>& tags) {
  std::string s = "map[";
  bool first = true;
  for (const auto& t : tags) {
    s += (first ? "" : " ") + t + ":true";
    first = false;
  }
  return s + "]";
}

}  // namespace

// The returned views point at string literals and stay valid after the call. The labels become
// part of the context text stored in the event, so rewording one changes event content. A kind
// outside 1 to 8 gets the general label.
std::string_view SensitiveDataLabel(int type) {
  switch (type) {
    case 1: return "身份证";
    case 2: return "手机号";
    case 3: return "银行卡号";
    case 4: return "车牌号";
    case 5: return "IP 地址";
    case 6: return "地理位置";
    case 7: return "Email";
    case 8: return "护照号";
    default: return "敏感信息";
  }
}

// The policy is only consulted here: later calls rely on the stored flag, so a changed policy
// needs a new matcher. opts.extractor must be set, because detection dereferences it without a
// check, while detection and repo may be null.
RuleMatcher::RuleMatcher(const cfg::DlpCfg& policy, Options opts)
    : has_file_rules_(policy.data_discovery_cfg().sensitive_file_detect_rules_size() > 0), opts_(std::move(opts)) {}

FileTags RuleMatcher::DetectFileTags(const Context& ctx, const std::string& path, TargetBuilder& builder) const {
  auto file = extractor::ExaminedFile::Open(path);
  if (!file.ok()) {
    log::DlpLogger().WithError(file.error()).Debug("cannot examine file " + path);
    // Nothing has been written to the builder at this point, and repository tags can still be
    // collected for the path.
    return {};
  }
  return DetectFileTags(ctx, *file, "", builder);
}

FileTags RuleMatcher::DetectFileTags(const Context& ctx, const extractor::ExaminedFile& file, const std::string& known_md5,
                                     TargetBuilder& builder) const {
  const auto& log = log::DlpLogger();
  FileTags out;
  const std::string& path = file.path();
  const struct stat& st = file.status();
  builder.WithFileInfo(st);
  extractor::Content content = opts_.extractor->ExtractFileContent(ctx, &file);
  detector::DetectionResult found;
  // Without a detection engine the result stays empty: the file record is still built and stored,
  // but no tags come out.
  if (opts_.detection) found = opts_.detection->DetectSensitiveData(content.file_type, content.text, path);
  std::string md5 = known_md5;
  // A digest from the caller saves reading the file again. If hashing fails, md5 stays empty,
  // WithFileMd5 is not called and detection carries on.
  if (md5.empty()) {
    if (auto sum = file.Md5(); sum.ok()) md5 = *sum;
  }
  if (!md5.empty()) builder.WithFileMd5(md5);
  ev::DlpLeakTargetFile target;
  target.set_leak_file_path(path);
  target.set_leak_file_md5(md5);
  target.set_leak_file_size(static_cast<uint64_t>(st.st_size));
  target.set_leak_file_creation_ts(static_cast<uint64_t>(st.st_ctim.tv_sec));
  target.set_leak_file_last_modification_ts(static_cast<uint64_t>(st.st_mtim.tv_sec));
  target.set_leak_file_content_type(content.mime);
  target.set_leak_file_type(content.file_type);

  for (const auto& [tag, hits] : found.entries()) {
    out.tags.push_back(tag);
    // A tag without hits is already in out.tags and can still match a rule; it just has no entry
    // in the three detail maps.
    if (hits.empty()) continue;
    std::vector<int> kinds;
    std::vector<std::string> words;
    std::string lines;
    // Hits keep their order in the context text, one line each. A kind 2 hit with reason "138"
    // followed by a keyword hit "plan" gives kinds {2}, words {"plan"} and the lines "[手机号] 138"
    // and "[关键词] plan".
    for (const auto& h : hits) {
      std::string reason = helper::UTF8String(h.Reason);
      std::string line;
      if (h.HasSensitiveData) {
        log.Debug("detect sensitive data: " + std::string(SensitiveDataLabel(h.SensitiveDataType)));
        kinds.push_back(h.SensitiveDataType);
        line = "[" + std::string(SensitiveDataLabel(h.SensitiveDataType)) + "] " + reason;
      } else {
        log.Debug("detect keyword");
        words.push_back(reason);
        line = "[关键词] " + reason;
      }
      if (!lines.empty()) lines += "\n";
      lines += line;
    }
    if (!kinds.empty()) out.sensitive_types[tag] = std::move(kinds);
    if (!words.empty()) out.keywords[tag] = std::move(words);
    out.contexts[tag] = std::move(lines);
  }
  // The record is stored without hit details, because the winning tag is not known yet; Match
  // fills them in.
  builder.WithDlpLeakTargetFile(target);
  return out;
}

Tags RuleMatcher::ExtractTags(const Context& ctx, const std::string& path, TargetBuilder& builder) const {
  return ExtractTags(ctx, path, nullptr, "", builder);
}

Tags RuleMatcher::ExtractTags(const Context& ctx, const std::string& path, const extractor::ExaminedFile* file,
                              const std::string& md5, TargetBuilder& builder) const {
  Tags out;
  for (auto t : {cfg::DLP_LEAK_TARGET_TYPE_FILE, cfg::DLP_LEAK_TARGET_TYPE_GIT_REPO, cfg::DLP_LEAK_TARGET_TYPE_SVN_REPO}) {
    // operator[] inserts an empty list, so a target type without tags still has its key.
    out.by_target[t];
  }
  log::DlpLogger().Debug("detect file: " + path);
  if (has_file_rules_) {
    // A null file means the caller gave only a path, which is opened there. With an open file,
    // detection stays on that descriptor even if the path now leads elsewhere.
    FileTags f = file ? DetectFileTags(ctx, *file, md5, builder) : DetectFileTags(ctx, path, builder);
    auto& list = out.by_target[cfg::DLP_LEAK_TARGET_TYPE_FILE];
    list.insert(list.end(), f.tags.begin(), f.tags.end());
    out.contexts = std::move(f.contexts);
    out.sensitive_types = std::move(f.sensitive_types);
    out.keywords = std::move(f.keywords);
  }
  // This runs whether or not there are file rules, so a repository tag can match a file that could
  // not be opened.
  if (opts_.repo && opts_.repo->Enabled()) {
    RepoTags r = opts_.repo->DetectRepoTags(path, builder);
    if (!r.tags.empty()) {
      auto& list = out.by_target[r.type];
      list.insert(list.end(), r.tags.begin(), r.tags.end());
    }
  }
  return out;
}

Outcome RuleMatcher::MatchLeakageRule(const Context& ctx, const std::vector<engine::matcher::LeakageMatcher>& matchers,
                                      const std::string& path, TargetBuilder& builder) const {
  // The pointers refer to the caller's elements and are used only during this call. Their order is
  // kept, since it decides which rule wins.
  std::vector<const engine::matcher::LeakageMatcher*> list;
  list.reserve(matchers.size());
  for (const auto& m : matchers) list.push_back(&m);
  return Match(list, ExtractTags(ctx, path, builder), builder);
}

Outcome RuleMatcher::MatchLeakageRule(const Context& ctx,
                                      const std::vector<const engine::matcher::LeakageMatcher*>& matchers,
                                      const extractor::ExaminedFile& file, const std::string& md5,
                                      TargetBuilder& builder) const {
  return Match(matchers, ExtractTags(ctx, file.path(), &file, md5, builder), builder);
}

Outcome RuleMatcher::Match(const std::vector<const engine::matcher::LeakageMatcher*>& matchers, Tags tags,
                           TargetBuilder& builder) const {
  const auto& log = log::DlpLogger();
  log.Debug("extracted sensitive tags: " + ShowTags(tags.by_target));
  log.Debug("extracted sensitive information context: " + ShowCounts(tags.contexts));
  log.Debug("extracted sensitive data types: " + ShowCounts(tags.sensitive_types));
  log.Debug("extracted keywords: " + ShowCounts(tags.keywords));
  bool any = false;
  for (const auto& [type, list] : tags.by_target) any = any || !list.empty();
  // Returning the default Outcome means none is true.
  if (!any) return {};

  for (const auto* mp : matchers) {
    const auto& m = *mp;
    // A rule that names no sensitive tag cannot win here.
    if (m.LeakageRule.match_sensitive_tag().empty()) continue;
    log.Debug("check if " + m.LeakageRule.rule_name() + "'s tags " + ShowSet(m.Tags) + " contain one of " +
              ShowTags(tags.by_target));
    // The order is spelled out because iterating the map would follow the enum values. It ranks
    // targets within one rule only: if the first matcher holds just file tag "t" and the second
    // holds git tag "g", a file with both tags matches the first, as a file target.
    for (auto type : {cfg::DLP_LEAK_TARGET_TYPE_GIT_REPO, cfg::DLP_LEAK_TARGET_TYPE_SVN_REPO,
                      cfg::DLP_LEAK_TARGET_TYPE_FILE}) {
      for (const auto& tag : tags.by_target[type]) {
        if (!m.Tags.contains(tag)) continue;
        builder.WithDlpLeakTargetType(type);
        builder.WithDlpLeakTargetTag(tag);
        if (type == cfg::DLP_LEAK_TARGET_TYPE_FILE) {
          // The pointer gives access to the stored record, so the additions below reach the event
          // without storing it again.
          if (ev::DlpLeakTargetFile* file = builder.GetDlpLeakTargetFile()) {
            if (auto it = tags.contexts.find(tag); it != tags.contexts.end()) {
              file->set_detected_sensitive_info_context(it->second);
            }
            if (auto it = tags.sensitive_types.find(tag); it != tags.sensitive_types.end()) {
              // Repeated kinds are kept: {2, 2} adds two entries, one per hit.
              for (int k : it->second) file->add_detected_sensitive_data(static_cast<cfg::DlpBuiltInSensitiveDataType>(k));
            }
            if (auto it = tags.keywords.find(tag); it != tags.keywords.end()) {
              for (const auto& w : it->second) file->add_detected_keywords(w);
            }
          }
        }
        ev::ConfigDesc desc;
        desc.set_cfg_name(m.LeakageRule.rule_name());
        desc.set_cfg_version(m.LeakageRule.rule_version());
        builder.WithConfigDesc(desc);
        // The rule is copied into the Outcome, so the result does not depend on the matcher's
        // lifetime.
        return {false, m.LeakageRule};
      }
    }
  }
  // Tags were found but no rule shares one. The builder keeps the file data from detection, with
  // no type, tag or rule description added here.
  return {};
}

}  // namespace qv::agent::edlp::leakage
