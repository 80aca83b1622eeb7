#include "run.h"

#include "qv/process/process.h"
#include "qv/process/tools.h"

namespace qv::security::run {
namespace {

Outcome Run(const std::string& program, const std::vector<std::string>& args, Limit limit) {
  process::Command c;
  c.program = program;
  c.args = args;
  c.env = process::ToolEnvironment();
  c.timeout = limit;
  auto r = process::Run(c);
  if (!r.ok()) return {"", r.error()};
  Outcome o{std::move(r->out), Error()};
  if (r->timedOut) {
    o.error = Error(program + ": no answer within " + std::to_string(limit.count()) + " ms");
  } else {
    o.error = process::ExitError(r->status);
  }
  if (!o.output.empty() && o.output.back() == '\n') o.output.pop_back();
  return o;
}

// An account name that su or sudo would take for an option is refused.
Error CheckUser(const std::string& user) {
  if (user.empty() || user.front() == '-') return Error("invalid user name " + user);
  return Error();
}

}  // namespace

Outcome Shell(const std::string& line, Limit limit) { return Run("/bin/bash", {"-c", line}, limit); }

Outcome Cmd(const std::string& program, const std::vector<std::string>& args, Limit limit) {
  return Run(process::ResolveProgram(program), args, limit);
}

Outcome ShellAsUser(const std::string& user, const std::string& line, Limit limit) {
  if (Error e = CheckUser(user); !e.ok()) return {"", e};
  return Run(process::ResolveProgram("/usr/bin/su"), {"-", user, "-c", line}, limit);
}

Outcome CmdAsUser(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                  Limit limit) {
  if (Error e = CheckUser(user); !e.ok()) return {"", e};
  std::vector<std::string> all = {"-u", user, process::ResolveProgram(program)};
  all.insert(all.end(), args.begin(), args.end());
  return Run(process::ResolveProgram("/usr/bin/sudo"), all, limit);
}

}  // namespace qv::security::run
