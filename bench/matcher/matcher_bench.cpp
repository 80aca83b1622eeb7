// Matcher throughput against PCRE2 with JIT (same expressions, same lines)
// and ripgrep (same file), on mixed ASCII and CJK text with planted hits.
// Each line is one text, as document chunks and file names reach the
// matchers; each engine counts the lines that match.
//
//   matcher_bench [MiB ...]      (default: 10 100)
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qv/agent/engine/matcher/matcher.h"
#include "qv/agent/engine/matcher/sensitive_data.h"

namespace m = qv::agent::engine::matcher;
using quorvane::ostralune::engine::v1::StringMatcher;
using Clock = std::chrono::steady_clock;

namespace {

// kSamples and kFlags share one index, 1 to 8, which is also the number given to
// SensitiveDataPattern, so a new kind must take the same slot in both. Slot 0 only fills the place
// and is not drawn. The literal before "A12345" is split because a hex escape takes every hex
// digit that follows and would swallow the A.
const char* kSamples[9] = {"", " 110101199003077578 ", " 13812345678 ", " 6222021234567890 ",
                           " \xe4\xba\xac" "A12345 ", " 192.168.10.20 ",
                           "\xe5\xb9\xbf\xe4\xb8\x9c\xe7\x9c\x81\xe6\xb7\xb1\xe5\x9c\xb3\xe5\xb8\x82\xe5\x8d\x97\xe5\xb1\xb1\xe5\x8c\xba",
                           " alice@example.com ", " E12345678 "};
const char* kFlags[9] = {"", "contain_citizen_id", "contain_phone_num", "contain_bank_card_num",
                         "contain_license_plate_num", "contain_ip_addr", "contain_geo_addr", "contain_email",
                         "contain_passport_id"};

// Lines of about 120 bytes: ASCII words and CJK runs; every `every`-th line
// gets one planted hit of each kind (and the keyword "Confidential").
std::vector<std::string> Corpus(size_t bytes, int every) {
  const std::vector<std::string> words = {"report", "quarterly", "the", "data", "\xe6\x95\xb0\xe6\x8d\xae",
                                          "\xe6\x8a\xa5\xe5\x91\x8a", "2024", "v1.2", "meeting", "\xe4\xb8\xad\xe6\x96\x87",
                                          "alpha-beta", "x_y", "(note)", "\xe5\x85\xac\xe5\x8f\xb8"};
  // The constant seed and the fixed mt19937 sequence give the same corpus in each run, so hit
  // counts can be compared between runs.
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  size_t total = 0;
  // The loop stops after the first line that reaches the target, so the corpus runs over by less
  // than one line.
  for (int n = 0; total < bytes; ++n) {
    std::string line;
    while (line.size() < 110) line += words[rng() % words.size()] + " ";
    if (every > 0 && n % every == 0) {
      int kind = 1 + static_cast<int>(rng() % 8);
      // Each word was added with a trailing space, so a space exists at or after the middle and
      // find cannot return npos.
      line.insert(line.find(' ', line.size() / 2), kSamples[kind]);  // between words: valid UTF-8
      if (n % (every * 2) == 0) line += " CONFIDENTIAL";
    }
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Owns the compiled pattern and its match block, and the destructor frees both. Keep an instance
// where it was built and pass it by reference, since a copy would hold the same two pointers.
struct Pcre {
  pcre2_code* code;
  pcre2_match_data* md;
  explicit Pcre(const std::string& pattern, uint32_t opts = 0) {
    int err;
    PCRE2_SIZE off;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | opts, &err,
                         &off, nullptr);
    // pcre2_match uses the JIT code by itself once this has succeeded, so Match needs no separate
    // call.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    md = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
  bool Match(const std::string& s) const {
    // No match and errors are both negative, and 0 means a match whose offsets did not fit, hence
    // >= 0. The match block is written on each call even though the method is const, so one
    // instance serves one thread at a time.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 0;
  }
};

template <class F>
std::pair<double, size_t> Run(const std::vector<std::string>& lines, size_t bytes, F match) {
  auto t0 = Clock::now();
  size_t hits = 0;
  for (const auto& l : lines) hits += match(l) ? 1 : 0;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Unit is 2^20 bytes a second: 10485760 bytes in 0.05 s give 200. The byte count includes
  // newlines the matchers do not see, which keeps the figure on the same base as ripgrep's.
  return {bytes / s / (1 << 20), hits};
}

// The time covers starting the shell and the process and reading the file, which weighs more on
// small corpora than on large ones.
std::pair<double, size_t> Ripgrep(const std::string& file, size_t bytes, const std::string& args) {
  auto t0 = Clock::now();
  // For a single file -c prints the bare number of matching lines, and nothing when there are
  // none; the failed fscanf then leaves hits at 0. Both args and file reach the shell unquoted, so
  // they must stay free of characters it interprets.
  std::string cmd = "rg --no-config -c " + args + " " + file + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  size_t hits = 0;
  if (p) {
    if (fscanf(p, "%zu", &hits) != 1) hits = 0;
    pclose(p);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {bytes / s / (1 << 20), hits};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {10, 100};
  std::printf("%-8s %-10s %-22s %12s %12s %12s %10s\n", "MiB", "hits/line", "matcher", "ours MB/s", "pcre2-jit",
              "ripgrep", "lines hit");
  for (size_t mib : sizes) {
    for (int every : {0, 1000, 20}) {
      auto lines = Corpus(mib << 20, every);
      size_t bytes = 0;
      for (auto& l : lines) bytes += l.size() + 1;
      const std::string file = "/tmp/qv-matcher-bench.txt";
      {
        // The inner block closes the stream, which flushes it, before ripgrep opens the file.
        std::ofstream out(file);
        for (auto& l : lines) out << l << '\n';
      }
      const std::string density = every ? "1/" + std::to_string(every) : "none";
      for (int type = 1; type <= 8; ++type) {
        StringMatcher sm;
        auto* p = sm.mutable_contain_sensitive_data();
        // The flag is set by its name through reflection, so each kFlags entry must be spelled
        // exactly like a bool field of the message.
        p->GetReflection()->SetBool(p, p->GetDescriptor()->FindFieldByName(kFlags[type]), true);
        auto ours = *m::NewStringMatcher(sm);
        Pcre pcre(std::string(m::SensitiveDataPattern(type)));
        auto a = Run(lines, bytes, [&](const std::string& l) { return ours->Match(l).has_value(); });
        auto b = Run(lines, bytes, [&](const std::string& l) { return pcre.Match(l); });
        // Adding 8 skips "contain_", so "contain_email" prints as "email".
        std::printf("%-8zu %-10s %-22s %12.1f %12.1f %12s %10zu", mib, density.c_str(), kFlags[type] + 8, a.first,
                    b.first, "-", a.second);
        // Both engines should count the same lines; a difference is printed beside the row and the
        // run goes on.
        if (a.second != b.second) std::printf(" (pcre2: %zu)", b.second);
        std::printf("\n");
      }
      StringMatcher all;
      for (int type = 1; type <= 8; ++type) {
        auto* p = all.mutable_contain_sensitive_data();
        p->GetReflection()->SetBool(p, p->GetDescriptor()->FindFieldByName(kFlags[type]), true);
      }
      auto eight = *m::NewStringMatcher(all);
      // A line counts once here however many kinds it holds, so this count need not equal the sum
      // of the eight rows above.
      auto e = Run(lines, bytes, [&](const std::string& l) { return eight->Match(l).has_value(); });
      std::printf("%-8zu %-10s %-22s %12.1f %12s %12s %10zu\n", mib, density.c_str(), "all eight", e.first, "-", "-",
                  e.second);
      StringMatcher contain;
      contain.mutable_contain()->set_value("confidential");
      contain.mutable_contain()->set_ignore_case(true);
      auto ci = *m::NewStringMatcher(contain);
      Pcre pcre("confidential", PCRE2_CASELESS);
      auto a = Run(lines, bytes, [&](const std::string& l) { return ci->Match(l).has_value(); });
      auto b = Run(lines, bytes, [&](const std::string& l) { return pcre.Match(l); });
      auto c = Ripgrep(file, bytes, "-i -F confidential");
      char rg[32];
      std::snprintf(rg, sizeof rg, "%.1f", c.first);
      std::printf("%-8zu %-10s %-22s %12.1f %12.1f %12s %10zu  ours/pcre2 %.2f ours/ripgrep %.2f\n", mib,
                  density.c_str(), "contain ignore_case", a.first, b.first, rg, a.second, a.first / b.first,
                  a.first / c.first);
      std::remove(file.c_str());
    }
  }
  return 0;
}
