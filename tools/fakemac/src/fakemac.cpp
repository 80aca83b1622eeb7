#include "qv/fakemac/fakemac.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/paths.h"
#include "qv/process/process.h"

namespace qv::fakemac {
namespace {

namespace fs = std::filesystem;

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  if (!f) return Error("write " + path + " failed");
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Call ParseCallLine(std::string_view line) {
  Call c;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t tab = line.find('\t', start);
    auto field = Unescape(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (first) {
      c.tool = std::move(field);
      first = false;
    } else {
      c.args.push_back(std::move(field));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return c;
}

std::string FakeTools::SourceDir() { return QV_FAKEMAC_DIR; }

Result<std::unique_ptr<FakeTools>> FakeTools::Install() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-fakemac-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return ErrnoError("mkdtemp " + tmpl, errno);
  std::unique_ptr<FakeTools> fake(new FakeTools(tmpl));
  process::Command install;
  install.program = "/bin/bash";
  install.args = {SourceDir() + "/install.sh", tmpl};
  install.out = process::Output::kDiscard;
  auto run = process::Run(install);
  if (!run.ok()) return run.error().Wrap("install.sh " + tmpl);
  if (Error exit = process::ExitError(run->status); !exit.ok()) return Error("install.sh " + tmpl + " failed");
  SetToolRoot(tmpl);
  return fake;
}

FakeTools::~FakeTools() {
  SetToolRoot("");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<Call> FakeTools::Calls() const {
  std::vector<Call> out;
  std::ifstream f(State() + "/calls.log");
  for (std::string line; std::getline(f, line);) out.push_back(ParseCallLine(line));
  return out;
}

void FakeTools::ClearCalls() {
  (void)WriteFile(State() + "/calls.log", "");
  std::error_code ec;
  fs::remove_all(State() + "/stdin", ec);
}

std::string FakeTools::Stdin(size_t call_index) const {
  return ReadFile(State() + "/stdin/" + std::to_string(call_index + 1));
}

Error FakeTools::SetFixture(const std::string& stem, std::string_view out, std::string_view err, int rc) {
  const std::string base = State() + "/fixtures/" + stem;
  for (const char* ext : {".out", ".err", ".rc"}) {
    std::error_code ec;
    fs::remove(base + ext, ec);
  }
  if (!out.empty())
    if (auto e = WriteFile(base + ".out", out); !e.ok()) return e;
  if (!err.empty())
    if (auto e = WriteFile(base + ".err", err); !e.ok()) return e;
  // The .rc file always exists, so a fixture without output still wins
  // over a less specific one.
  return WriteFile(base + ".rc", std::to_string(rc) + "\n");
}

Error FakeTools::PassThrough(const std::string& tool) {
  std::ofstream f(State() + "/passthrough", std::ios::app);
  f << tool << "\n";
  f.close();
  if (!f) return Error("write passthrough failed");
  return {};
}

}  // namespace qv::fakemac
