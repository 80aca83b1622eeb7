#include "qv/appmng/tool_runner.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "qv/process/process.h"
#include "qv/process/tools.h"

namespace qv::appmng {
namespace {

// Reads what is there; -1 in place of the descriptor at end of stream.
void Drain(int& fd, std::string& into) {
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) fd = -1;
}

}  // namespace

ToolRun RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) {
  ToolRun run;
  process::Command cmd;
  cmd.program = process::ResolveProgram(program);
  cmd.args = args;
  cmd.env = process::ToolEnvironment();
  cmd.out = process::Output::kCapture;
  cmd.err = process::Output::kCapture;
  cmd.ownGroup = true;
  auto child = process::Start(cmd);
  if (!child.ok()) {
    run.error = child.error();
    return run;
  }
  // Both streams are read until they close; the Child keeps the descriptors.
  int out = child->Out(), err = child->Err();
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  while (out >= 0 || err >= 0) {
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int wait_ms = 1000;
    if (limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
    }
    int n = poll(fds, 3, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (ctx.Cancelled()) {
      stopped = true;
      break;
    }
    if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      run.timedOut = true;
      stopped = true;
      break;
    }
    if (fds[0].revents) Drain(out, run.out);
    if (fds[1].revents) Drain(err, run.err);
  }
  int status = 0;
  if (stopped) {
    status = child->Stop(SIGKILL, std::chrono::milliseconds(0));
  } else if (limit.count() > 0) {
    // The streams are closed; what is left of the limit is the grace.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    status = child->Stop(0, std::max(left, std::chrono::milliseconds(0)));
  } else {
    auto waited = child->Wait();
    if (!waited.ok()) {
      run.error = waited.error();
      return run;
    }
    status = *waited;
  }
  if (ctx.Cancelled()) run.error = Error("context canceled");
  else if (run.timedOut) run.error = Error("context deadline exceeded");
  else run.error = process::ExitError(status);
  return run;
}

ToolRun InstallEXAR(const Context& ctx, const std::string& package, const std::string& soc,
                    std::chrono::milliseconds limit) {
  std::string lower = soc;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("apple") != std::string::npos)
    return RunTool(ctx, "/usr/bin/arch", {"-arm64", "/usr/sbin/installer", "-pkg", package, "-target", "/"}, limit);
  return RunTool(ctx, "/usr/sbin/installer", {"-pkg", package, "-target", "/"}, limit);
}

}  // namespace qv::appmng
