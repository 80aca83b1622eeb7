// Rule choice by priority and target type, and what a match writes into the
// event under construction, over real files.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qv/agent/edlp/leakage/rule_match.h"
#include "qv/agent/log/logger.h"
#include "qv/testkit/temp_dir.h"
#include "rules.h"

namespace lk = qv::agent::edlp::leakage;
namespace ex = qv::agent::edlp::extractor;
namespace det = qv::agent::edlp::detector;
namespace mt = qv::agent::engine::matcher;
namespace ev = quorvane::ostralune::event::v2;
using namespace edlp_test;

namespace {

// Records what the matcher writes, so a test can compare it afterwards. The optional fields tell a
// value that was never set from one that was set to its default.
struct Builder : lk::TargetBuilder {
  bool has_info = false;
  std::string md5;
  std::optional<ev::DlpLeakTargetFile> file;
  std::optional<pb::DlpLeakTargetType> type;
  std::string tag;
  std::optional<ev::ConfigDesc> desc;
  void WithFileInfo(const struct stat&) override { has_info = true; }
  void WithFileMd5(const std::string& m) override { md5 = m; }
  void WithDlpLeakTargetFile(const ev::DlpLeakTargetFile& f) override { file = f; }
  // Hands out a pointer into the stored copy, so later edits by the matcher show up in file. It is
  // null until WithDlpLeakTargetFile has run.
  ev::DlpLeakTargetFile* GetDlpLeakTargetFile() override { return file ? &*file : nullptr; }
  void WithDlpLeakTargetType(pb::DlpLeakTargetType t) override { type = t; }
  void WithDlpLeakTargetTag(const std::string& t) override { tag = t; }
  void WithConfigDesc(const ev::ConfigDesc& d) override { desc = d; }
};

// Plays the repository engine: the same answer for whatever path is asked, changeable between
// calls through the fixture's shared pointer.
struct Repo : lk::RepoTagSource {
  bool enabled = true;
  lk::RepoTags answer;
  mutable int calls = 0;
  bool Enabled() const override { return enabled; }
  // The builder is left untouched here, so a type or tag found in Builder was written by the
  // matcher itself.
  lk::RepoTags DetectRepoTags(const std::string&, lk::TargetBuilder&) const override {
    ++calls;
    return answer;
  }
};

// An empty tags list gives a rule without sensitive tags, which one case below relies on.
pb::DlpRuleCfg LeakRule(const std::string& name, std::vector<std::string> tags, const std::string& version = "v1") {
  pb::DlpRuleCfg r;
  r.set_rule_name(name);
  r.set_rule_version(version);
  for (const auto& t : tags) r.add_match_sensitive_tag(t);
  return r;
}

// Keeps the order of the list, and that order is the priority: the first rule given is the
// highest.
std::vector<mt::LeakageMatcher> Matchers(std::initializer_list<pb::DlpRuleCfg> rules) {
  std::vector<mt::LeakageMatcher> out;
  for (const auto& r : rules) out.push_back(mt::NewLeakageMatcher(r));
  return out;
}

// Must outlive the matchers it makes and stay where it is, because their parse callback holds its
// address. The repo object is shared with them, so a change to it after Make still takes effect.
struct Fixture {
  qv::testkit::TempDir tmp{"qv-leak"};
  int parses = 0;
  std::shared_ptr<Repo> repo = std::make_shared<Repo>();

  std::string File(const std::string& name, const std::string& body) {
    std::string p = tmp.File(name);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << body;
    return p;
  }
  lk::RuleMatcher Make(const std::vector<Rule>& file_rules) {
    pb::DlpCfg policy = Policy(file_rules);
    // Counts each request for text and answers "parsed" whatever the file holds, so a hit on that
    // word shows the text came through here.
    auto parse = [this](const qv::Context&, auto, const std::string&) -> qv::Result<std::string> {
      ++parses;
      return std::string("parsed");
    };
    // The matcher and the detection engine get the same policy, so the tags they speak of agree.
    return lk::RuleMatcher(policy, {.extractor = std::make_shared<ex::Extractor>(ex::Options{.parse_text = parse}),
                                    .detection = std::make_shared<det::EDLPDetectionEngine>(policy),
                                    .repo = repo});
  }
};

}  // namespace

// The file earns two tags, "doc" through its content and "named" through its name; the repository
// tags change from case to case. A winning rule must leave its name and version in the builder,
// and without a winner the builder stays unset.
TEST(EdlpLeakage, RuleAndTargetChoice) {
  Fixture fx;
  const std::string f = fx.File("plan.txt", "the secret plan");
  lk::RuleMatcher m = fx.Make({{.tag = "doc", .content = One(Contain("secret"))}, {.tag = "named", .name = One(Contain("plan"))}});
  // Rules stand in priority order. An empty want_rule means that no match is expected.
  struct Case {
    const char* what;
    lk::RepoTags repo;
    std::vector<mt::LeakageMatcher> rules;
    std::string want_rule;
    std::optional<pb::DlpLeakTargetType> want_type;
    std::string want_tag;
  } cases[] = {
      {"higher rule with a file tag beats a lower one with a git tag",
       {{"src"}, pb::DLP_LEAK_TARGET_TYPE_GIT_REPO},
       Matchers({LeakRule("A", {"doc"}), LeakRule("B", {"src"})}), "A", pb::DLP_LEAK_TARGET_TYPE_FILE, "doc"},
      {"git beats file within one rule", {{"src"}, pb::DLP_LEAK_TARGET_TYPE_GIT_REPO},
       Matchers({LeakRule("A", {"doc", "src"})}), "A", pb::DLP_LEAK_TARGET_TYPE_GIT_REPO, "src"},
      {"svn beats file within one rule", {{"wc"}, pb::DLP_LEAK_TARGET_TYPE_SVN_REPO},
       Matchers({LeakRule("A", {"doc", "wc"})}), "A", pb::DLP_LEAK_TARGET_TYPE_SVN_REPO, "wc"},
      {"empty tag list never matches, even first", {},
       Matchers({LeakRule("empty", {}), LeakRule("B", {"named"})}), "B", pb::DLP_LEAK_TARGET_TYPE_FILE, "named"},
      {"no shared tag", {}, Matchers({LeakRule("A", {"other"})}), "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fx.repo->answer = c.repo;
    // A fresh builder for each case, since a leftover type or tag would hide a missing write.
    Builder b;
    lk::Outcome o = m.MatchLeakageRule(qv::Context::Background(), c.rules, f, b);
    EXPECT_EQ(o.none, c.want_rule.empty()) << c.what;
    EXPECT_EQ(o.rule ? o.rule->rule_name() : "", c.want_rule) << c.what;
    EXPECT_EQ(b.type, c.want_type) << c.what;
    EXPECT_EQ(b.tag, c.want_tag) << c.what;
    if (o.rule) {
      // ASSERT rather than EXPECT, because the next lines dereference the optional.
      ASSERT_TRUE(b.desc) << c.what;
      EXPECT_EQ(b.desc->cfg_name(), c.want_rule);
      EXPECT_EQ(b.desc->cfg_version(), "v1");
    } else {
      EXPECT_FALSE(b.desc) << c.what;
    }
  }
}

// Checks the file record of a match in full: the hits of the matched tag, the context text, and
// the facts about the file.
TEST(EdlpLeakage, MatchedFileTargetCarriesHitsOfTheTag) {
  Fixture fx;
  const std::string body = "Alpha and BETA with gamma, call 13812345678 today";
  const std::string f = fx.File("memo.txt", body);
  // "alpha" and "beta" differ in case from the "Alpha" and "BETA" of the body and must still hit.
  // The file also fits "byname", but rule R lists just "t".
  lk::RuleMatcher m = fx.Make({{.tag = "t", .content = And({Contain("alpha", true), Contain("beta", true),
                                                              Contain("gamma"), Sensitive(2)})},
                               {.tag = "byname", .name = One(Exact("memo.txt"))}});
  Builder b;
  lk::Outcome o = m.MatchLeakageRule(qv::Context::Background(), Matchers({LeakRule("R", {"t"})}), f, b);
  ASSERT_FALSE(o.none);
  ASSERT_TRUE(b.file);
  EXPECT_EQ(b.file->detected_keywords_size(), 3);
  ASSERT_EQ(b.file->detected_sensitive_data_size(), 1);
  EXPECT_EQ(b.file->detected_sensitive_data(0), pb::DLP_SENSITIVE_DATA_TYPE_PHONE_NUM);
  const std::string& ctx = b.file->detected_sensitive_info_context();
  // Three keywords and one phone number make four lines, hence 3 line breaks and none at the end.
  EXPECT_EQ(std::count(ctx.begin(), ctx.end(), '\n'), 3) << ctx;
  // A result of 0 from rfind with position 0 means the text starts with this. The keyword appears
  // as the file spells it, "Alpha", not as the rule does.
  EXPECT_EQ(ctx.rfind("[关键词] Alpha", 0), 0u) << ctx;
  // The leading line break in the search proves that the label opens a line of its own.
  EXPECT_NE(ctx.find("\n[手机号] "), std::string::npos) << ctx;
  // The rest of the record describes the file itself.
  EXPECT_EQ(b.file->leak_file_path(), f);
  EXPECT_EQ(b.file->leak_file_size(), body.size());
  EXPECT_EQ(b.file->leak_file_type(), pb::DLP_FILETYPE_TEXT);
  EXPECT_EQ(b.file->leak_file_content_type(), "text/plain; charset=UTF-8");
  // An MD5 digest written in hexadecimal has 32 characters.
  EXPECT_EQ(b.file->leak_file_md5().size(), 32u);
  EXPECT_EQ(b.md5, b.file->leak_file_md5());

  // A tag given by name alone leaves the detection fields empty.
  Builder by_name;
  ASSERT_FALSE(m.MatchLeakageRule(qv::Context::Background(), Matchers({LeakRule("N", {"byname"})}), f, by_name).none);
  EXPECT_EQ(by_name.file->detected_keywords_size(), 0);
  EXPECT_EQ(by_name.file->detected_sensitive_data_size(), 0);
  EXPECT_EQ(by_name.file->detected_sensitive_info_context(), "");
}

// Reading text out of a document is costly, so the parse counter shows when it happens: not for
// repository tags alone, and once when a file rule exists.
TEST(EdlpLeakage, ContentIsExtractedOnlyForFileRules) {
  Fixture fx;
  const std::string pdf = fx.File("r.pdf", "%PDF-1.4");
  fx.repo->answer = {{"src"}, pb::DLP_LEAK_TARGET_TYPE_GIT_REPO};
  lk::RuleMatcher no_file_rules = fx.Make({});
  Builder b;
  lk::Outcome o = no_file_rules.MatchLeakageRule(qv::Context::Background(), Matchers({LeakRule("R", {"src"})}), pdf, b);
  EXPECT_FALSE(o.none);
  EXPECT_EQ(fx.parses, 0);
  EXPECT_FALSE(b.has_info) << "the file is not examined without sensitive-file rules";
  // With the repository engine disabled as well, nothing can match.
  fx.repo->enabled = false;
  // A new builder and the same matcher: it sees the disabled flag through the shared repo object.
  Builder b2;
  EXPECT_TRUE(no_file_rules.MatchLeakageRule(qv::Context::Background(), Matchers({LeakRule("R", {"src"})}), pdf, b2).none);
  // With a file rule the text is asked for once.
  lk::RuleMatcher with_rules = fx.Make({{.tag = "t", .content = One(Contain("parsed"))}});
  Builder b3;
  EXPECT_FALSE(with_rules.MatchLeakageRule(qv::Context::Background(), Matchers({LeakRule("R", {"t"})}), pdf, b3).none);
  EXPECT_EQ(fx.parses, 1);
}

TEST(EdlpLeakage, UnreadableFileStillMatchesThroughItsRepository) {
  Fixture fx;
  fx.repo->answer = {{"src"}, pb::DLP_LEAK_TARGET_TYPE_SVN_REPO};
  // In the rule list below, "files" stands before "repo" and would win if the missing file were
  // given the tag "all".
  lk::RuleMatcher m = fx.Make({{.tag = "all"}});
  Builder b;
  const auto rules = Matchers({LeakRule("files", {"all"}), LeakRule("repo", {"src"}, "v7")});
  // This path was never created, so there is nothing to open.
  lk::Outcome o = m.MatchLeakageRule(qv::Context::Background(), rules, fx.tmp.File("gone.txt"), b);
  ASSERT_FALSE(o.none);
  EXPECT_EQ(o.rule->rule_name(), "repo");
  EXPECT_FALSE(b.has_info);
  EXPECT_EQ(b.type, pb::DLP_LEAK_TARGET_TYPE_SVN_REPO);
  // LeakRule defaults to "v1", so "v7" shows that the description comes from the second rule.
  EXPECT_EQ(b.desc->cfg_version(), "v7");
  // A symbolic link is not examined either: no file tags from its target.
  const std::string real = fx.File("real.txt", "x");
  ASSERT_EQ(::symlink(real.c_str(), fx.tmp.File("link.txt").c_str()), 0);
  // With the repository answer emptied, a match could come just from tags of the link's target.
  fx.repo->answer = {};
  Builder l;
  EXPECT_TRUE(m.MatchLeakageRule(qv::Context::Background(), rules, fx.tmp.File("link.txt"), l).none);
}

namespace {
// Joins messages and field values into one text, so a single search covers both.
struct CaptureSink : qv::agent::log::Sink {
  std::string all;
  void Write(const qv::agent::log::Entry& e) override {
    all += e.message + "\n";
    for (const auto& [k, v] : e.fields) all += k + "=" + v + "\n";
  }
};
}  // namespace

// Runs a match with debug logging on and looks for the file's texts in what was logged.
TEST(EdlpLeakage, HitTextsNeverReachTheLog) {
  auto sink = std::make_shared<CaptureSink>();
  qv::agent::log::SetSink(sink);
  // The sink and level are global to the process, so the old level is kept and put back, and the
  // sink cleared, before the checks.
  auto level = qv::agent::log::GetLevel();
  qv::agent::log::SetLevel(qv::agent::log::Level::kDebug);
  Fixture fx;
  const std::string f = fx.File("leak.txt", "payroll 13812345678 TOPSECRETWORD");
  lk::RuleMatcher m = fx.Make({{.tag = "t", .content = And({Sensitive(2), Contain("topsecretword", true)})}});
  Builder b;
  EXPECT_FALSE(m.MatchLeakageRule(qv::Context::Background(), Matchers({LeakRule("R", {"t"})}), f, b).none);
  qv::agent::log::SetLevel(level);
  qv::agent::log::SetSink(nullptr);
  // The hit belongs in the event, which shows that detection really found it.
  EXPECT_NE(b.file->detected_sensitive_info_context().find("13812345678"), std::string::npos);
  // Without this check the loop below would also pass on an empty log.
  EXPECT_NE(sink->all.find("detect sensitive data"), std::string::npos) << "the debug lines were written";
  // "payroll" is no hit itself; it stands for the text around one.
  for (const char* secret : {"13812345678", "TOPSECRETWORD", "payroll"}) {
    EXPECT_EQ(sink->all.find(secret), std::string::npos) << secret << " in the log:\n" << sink->all;
  }
}

// Over a file the caller opened: detection reads that descriptor, not what
// the path names later, and the caller's digest is kept without a re-hash.
TEST(EdlpLeakage, OpenedFileIsTheOneExamined) {
  Fixture fx;
  const std::string f = fx.File("doc.txt", "the secret plan");
  lk::RuleMatcher m = fx.Make({{.tag = "doc", .content = One(Contain("secret"))}});
  auto opened = ex::ExaminedFile::Open(f);
  ASSERT_TRUE(opened.ok());
  // The name now leads to a harmless file; the opened one still holds the secret.
  std::ofstream(fx.tmp.File("other.txt")) << "nothing here";
  // Rename replaces the directory entry, while the open descriptor stays on the first file.
  std::filesystem::rename(fx.tmp.File("other.txt"), f);
  auto rules = Matchers({LeakRule("R", {"doc"})});
  // The list points into rules, which must stay unchanged while the list is in use.
  std::vector<const mt::LeakageMatcher*> list;
  for (const auto& r : rules) list.push_back(&r);
  Builder b;
  // "given-digest" is no possible MD5 text, so a digest computed again would show at once in the
  // checks below.
  auto out = m.MatchLeakageRule(qv::Context::Background(), list, *opened, "given-digest", b);
  ASSERT_FALSE(out.none);
  EXPECT_EQ(out.rule->rule_name(), "R");
  EXPECT_EQ(b.md5, "given-digest");
  ASSERT_TRUE(b.file.has_value());
  EXPECT_EQ(b.file->leak_file_md5(), "given-digest");
  // By name, the same rules now find nothing.
  Builder by_name;
  // This overload takes the path and opens it anew, so it reads "nothing here".
  EXPECT_TRUE(m.MatchLeakageRule(qv::Context::Background(), rules, f, by_name).none);
}
