/*
 * Lists running processes and finds out who signed an executable. ScanAndFilterProcess reads the
 * process table and keeps the wanted names; GetCodeSignAuthority runs codesign and hands its
 * captured text to ParseCodeSignAuthority. Service uses both as its defaults when Options supplies
 * no replacements.
 */
#include <pwd.h>

#include <vector>

#include "qv/process/process.h"
#include "qv/process/tools.h"
#include "qv/procmng/procmng.h"
#include "qv/proctable/proctable.h"

namespace qv::procmng {
namespace {

// Go's filepath.Base: "." for an empty path, trailing slashes dropped.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AccountName(uid_t uid) {
  if (uid == static_cast<uid_t>(-1)) return "";
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // getpwuid_r returns 0 with a null result when the uid has no account, so both outcomes are
  // tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

}  // namespace

Result<std::vector<LocalProcessInfo>> ScanAndFilterProcess(const std::optional<std::set<std::string>>& names,
                                                           const std::string& proc_root) {
  auto table = proctable::List(proc_root);
  if (!table.ok()) return table.error().Wrap("read process table");
  std::vector<LocalProcessInfo> out;
  for (const auto& p : *table) {
    // Compares the executable's file name, not p.command: /opt/a/foo is kept for "foo". No set
    // keeps every process, while an empty set keeps none.
    if (names && !names->contains(BaseName(p.executable))) continue;
    out.push_back({p.pid, p.executable, p.command, AccountName(p.uid)});
  }
  return out;
}

Result<std::string> ParseCodeSignAuthority(std::string_view output) {
  constexpr std::string_view kPrefix = "Authority=";
  while (!output.empty()) {
    size_t nl = output.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line is
    // still examined.
    std::string_view line = output.substr(0, nl);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return Error("get codesign failed");
}

Result<std::string> GetCodeSignAuthority(const std::string& path, std::chrono::milliseconds limit,
                                         const Context& ctx) {
  process::Command cmd;
  cmd.program = process::ResolveProgram("/usr/bin/codesign");
  cmd.args = {"-dvvv", path};
  cmd.out = process::Output::kCapture;
  // codesign writes its -d details to standard error, so that stream has to be joined to the
  // captured output.
  cmd.err = process::Output::kToOut;
  cmd.timeout = limit;
  cmd.cancel = ctx;
  auto run = process::Run(cmd);
  if (!run.ok()) return run.error();
  // Tested before the exit status so that a run ended by the limit is reported as a timeout.
  if (run->timedOut) return Error("codesign " + path + ": no answer within " + std::to_string(limit.count()) + "ms");
  if (Error e = process::ExitError(run->status); !e.ok()) return e;
  return ParseCodeSignAuthority(run->out);
}

}  // namespace qv::procmng
