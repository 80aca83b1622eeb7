// Sensitive-data detection over whole document texts: the eight built-in
// kinds and keywords with ignore_case, one rule each, as a policy compiles
// them, beside PCRE2 with JIT (the same expressions, first hit per text and
// expression, as the detector reports) and ripgrep (the same expressions,
// one run over the same bytes written to a file). Each engine runs in a
// child process of its own so that its peak memory can be read apart.
//
//   edlp_detect_bench [MiB] [KiB per text]     (default: 100 64)
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qv/agent/edlp/detector/detector.h"
#include "qv/agent/engine/matcher/sensitive_data.h"

namespace d = qv::agent::edlp::detector;
namespace m = qv::agent::engine::matcher;
namespace pb = quorvane::ostralune::cfg::v2;
using quorvane::ostralune::engine::v1::StringMatcher;
using Clock = std::chrono::steady_clock;

namespace {

// Index 0 is a filler so that the type numbers 1 to 8 index the array directly. Each string serves
// as a rule's tag and as the protobuf field name that Policy looks up, so it must match the schema
// exactly.
const char* kFlags[9] = {"", "contain_citizen_id", "contain_phone_num", "contain_bank_card_num",
                         "contain_license_plate_num", "contain_ip_addr", "contain_geo_addr", "contain_email",
                         "contain_passport_id"};
// Same numbering as kFlags. The literal is split before "A12345" because a hex escape takes every
// hex digit that follows, and the A would otherwise become part of the byte before it.
const char* kSamples[9] = {"", " 110101199003077578 ", " 13812345678 ", " 6222021234567890 ",
                           " \xe4\xba\xac" "A12345 ", " 192.168.10.20 ",
                           "\xe5\xb9\xbf\xe4\xb8\x9c\xe7\x9c\x81\xe6\xb7\xb1\xe5\x9c\xb3\xe5\xb8\x82\xe5\x8d\x97\xe5\xb1\xb1\xe5\x8c\xba",
                           " alice@example.com ", " E12345678 "};
// Kept in lower case while the corpus plants "SALARY", so that hit depends on case being ignored.
// The other three words do not occur in the generated texts.
const std::vector<std::string> kKeywords = {"confidential", "salary", "roadmap", "password"};

// Texts of about `text_bytes`, lines of ASCII words and CJK runs; one line
// in 500 carries a planted hit, one in 2000 a keyword in capitals.
std::vector<std::string> Corpus(size_t bytes, size_t text_bytes) {
  const std::vector<std::string> words = {"report", "quarterly", "the", "data", "\xe6\x95\xb0\xe6\x8d\xae",
                                          "\xe6\x8a\xa5\xe5\x91\x8a", "2024", "v1.2", "meeting", "\xe4\xb8\xad\xe6\x96\x87",
                                          "alpha-beta", "x_y", "(note)", "\xe5\x85\xac\xe5\x8f\xb8"};
  // The fixed seed, used with plain % instead of a library distribution, gives the same texts on
  // each run with the same sizes.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  size_t total = 0, line_no = 0;
  while (total < bytes) {
    std::string t;
    while (t.size() < text_bytes) {
      std::string line;
      while (line.size() < 110) line += words[rng() % words.size()] + " ";
      if (++line_no % 500 == 0) line += kSamples[1 + rng() % 8];
      if (line_no % 2000 == 0) line += " SALARY";
      t += line + "\n";
    }
    total += t.size();
    texts.push_back(std::move(t));
  }
  return texts;
}

// Builds twelve rules, eight kinds and four keywords, each with its own tag. One text can
// therefore yield up to twelve tags, which is what makes the count comparable with one yes or no
// per PCRE2 expression.
pb::DlpCfg Policy() {
  pb::DlpCfg cfg;
  auto* dd = cfg.mutable_data_discovery_cfg();
  for (int type = 1; type <= 8; ++type) {
    auto* r = dd->add_sensitive_file_detect_rules();
    r->set_sensitive_tag(kFlags[type]);
    auto* p = r->mutable_detect_file_content()->mutable_matcher()->mutable_contain_sensitive_data();
    // The field is set by name through reflection so that one loop serves all eight flags.
    // FindFieldByName returns null for a name the message lacks, so a renamed field needs the same
    // change in kFlags.
    p->GetReflection()->SetBool(p, p->GetDescriptor()->FindFieldByName(kFlags[type]), true);
  }
  for (const auto& k : kKeywords) {
    auto* r = dd->add_sensitive_file_detect_rules();
    r->set_sensitive_tag("kw-" + k);
    auto* c = r->mutable_detect_file_content()->mutable_matcher()->mutable_contain();
    c->set_value(k);
    c->set_ignore_case(true);
  }
  return cfg;
}

// One compiled expression with its match data. pcre2_match writes into md even though Match is
// const, so one object must not be used by two threads at once.
struct Pcre {
  pcre2_code* code;
  pcre2_match_data* md;
  Pcre(const std::string& pattern, uint32_t opts) {
    int err;
    PCRE2_SIZE off;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | opts, &err, &off,
                         nullptr);
    // pcre2_match uses the JIT code by itself once it exists, so Match needs no separate call for
    // it.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    md = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  bool Match(const std::string& s) const {
    // Negative results cover both no match and errors, and both count as no hit. With PCRE2_UTF
    // set, each call also checks that the subject is valid UTF-8, and that time is part of the
    // measurement.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 0;
  }
};

struct Outcome {
  double seconds = 0;
  long peak_kib = 0;
  // Holds whatever number the child's function returned: tags for the detector and PCRE2, peak
  // memory for ripgrep, and -1 when no full number arrived.
  long hits = 0;
};

// Runs fn in a child; its time, its peak resident memory and the number it
// writes back.
Outcome InChild(const std::function<long()>& fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // The child sees the parent's texts through fork without copying them up front. Anything fn
    // builds, such as an engine, is charged to this child's time and memory.
    long hits = fn();
    if (write(p[1], &hits, sizeof hits) != sizeof hits) _exit(1);
    _exit(0);
  }
  // The parent has to drop its own write end before reading; otherwise a child that died without
  // writing would leave the read waiting forever for end of file.
  close(p[1]);
  Outcome o;
  if (read(p[0], &o.hits, sizeof o.hits) != sizeof o.hits) o.hits = -1;
  close(p[0]);
  int status = 0;
  struct rusage ru {};
  // wait4 returns the usage of this one child, so an earlier engine's peak does not leak into the
  // next figure.
  wait4(pid, &status, 0, &ru);
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o.peak_kib = ru.ru_maxrss;
  return o;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  size_t kib = argc > 2 ? std::stoul(argv[2]) : 64;
  auto texts = Corpus(mib << 20, kib << 10);
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  const std::string file = "/tmp/qv-edlp-detect-bench.txt";
  {
    // The enclosing block destroys the stream, which flushes and closes the file before ripgrep
    // reads it.
    std::ofstream out(file, std::ios::binary);
    for (const auto& t : texts) out << t;
  }
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  // Taken before any engine runs, so it reflects the corpus and not the matchers.
  const long corpus_kib = self.ru_maxrss;
  const pb::DlpCfg policy = Policy();

  Outcome ours = InChild([&] {
    d::EDLPDetectionEngine engine(policy);
    long tags = 0;
    for (const auto& t : texts) tags += static_cast<long>(engine.DetectSensitiveData(pb::DLP_FILETYPE_TEXT, t, "/f.txt").entries().size());
    return tags;
  });
  Outcome pcre = InChild([&] {
    std::vector<std::unique_ptr<Pcre>> res;
    for (int type = 1; type <= 8; ++type) res.push_back(std::make_unique<Pcre>(std::string(m::SensitiveDataPattern(type)), 0));
    // PCRE2_LITERAL takes the keyword as plain text, and PCRE2_CASELESS mirrors ignore_case in the
    // policy.
    for (const auto& k : kKeywords) res.push_back(std::make_unique<Pcre>(k, PCRE2_CASELESS | PCRE2_LITERAL));
    long tags = 0;
    for (const auto& t : texts) {
      for (const auto& re : res) tags += re->Match(t) ? 1 : 0;
    }
    return tags;
  });
  // --no-config keeps a user's own settings out of the run, and -c counts matching lines, so
  // ripgrep has to go through the whole file instead of stopping at a first hit.
  std::string rg = "rg --no-config -c";
  for (int type = 1; type <= 8; ++type) rg += " -e " + ShellQuote(std::string(m::SensitiveDataPattern(type)));
  for (const auto& k : kKeywords) rg += " -e " + ShellQuote("(?i)" + k);
  rg += " " + file + " >/dev/null 2>&1";
  Outcome ripgrep = InChild([&] {
    // The child only waits for ripgrep: its peak is ripgrep's, read below.
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", rg.c_str(), nullptr);
      _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    // The peak travels back through the pipe in the slot for hits, which is why the ripgrep row
    // prints hits / 1024 as its memory.
    return ru.ru_maxrss;
  });
  std::remove(file.c_str());

  // Divides by 1 << 20: 104857600 bytes in 2 seconds gives 50.
  auto mbs = [&](const Outcome& o) { return static_cast<double>(bytes) / o.seconds / (1 << 20); };
  std::printf("corpus: %.1f MiB in %zu texts of ~%zu KiB (kept in memory: %ld MiB)\n", bytes / 1048576.0, texts.size(),
              kib, corpus_kib / 1024);
  std::printf("%-34s %10s %14s %12s\n", "engine", "MB/s", "peak RSS MiB", "text-tags");
  std::printf("%-34s %10.1f %14ld %12ld\n", "detector (RE2, 12 rules, one pass)", mbs(ours), ours.peak_kib / 1024, ours.hits);
  std::printf("%-34s %10.1f %14ld %12ld\n", "PCRE2 JIT (same 12 expressions)", mbs(pcre), pcre.peak_kib / 1024, pcre.hits);
  std::printf("%-34s %10.1f %14ld %12s\n", "ripgrep (12 -e, whole file)", mbs(ripgrep), ripgrep.hits / 1024, "-");
  std::printf("(detector and PCRE2 peaks include the %ld MiB corpus they share with the parent)\n", corpus_kib / 1024);
  std::printf("speed ratio detector/ripgrep: %.2f  detector/PCRE2: %.2f\n", mbs(ours) / mbs(ripgrep), mbs(ours) / mbs(pcre));
  // Succeeds only when the detector and PCRE2 agree on the total number of text and tag pairs;
  // ripgrep's result plays no part.
  return ours.hits == pcre.hits ? 0 : 1;
}
