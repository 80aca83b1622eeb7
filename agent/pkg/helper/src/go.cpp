#include "qv/agent/helper/go.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "qv/agent/log/logger.h"
#include "qv/task_group.h"

namespace qv::agent::helper {

namespace {

// The current stack as one line: tabs removed, line breaks as blanks. Taken
// where a failure is caught, after the throw unwound: it tells where the
// task was caught, not where it threw, and is named so.
std::string CaughtAtLine() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; syms != nullptr && i < n; ++i) {
    if (!out.empty()) out += ' ';
    for (const char* p = syms[i]; *p != 0; ++p) {
      if (*p != '\t' && *p != '\n') out += *p;
    }
  }
  free(syms);  // NOLINT: backtrace_symbols allocates with malloc
  return "caught at: " + out;
}

// Runs fn between the start and end lines; the end line is written however
// fn leaves.
void RunNamed(const std::function<void()>& fn, const std::string& name) {
  const auto& lg = log::GoRoutineLogger();
  if (!name.empty()) lg.Info(name + " started");
  try {
    fn();
  } catch (...) {
    if (!name.empty()) lg.Info(name + " stopped");
    throw;
  }
  if (!name.empty()) lg.Info(name + " stopped");
}

}  // namespace

std::function<void()> Logged(std::string name, std::function<void()> fn) {
  return [name = std::move(name), fn = std::move(fn)] { RunNamed(fn, name); };
}

void LogTaskFailure(const std::string& /*name*/, const Error& why) {
  const auto& lg = log::GoRoutineLogger();
  if (!why.Is(ErrUncaughtException())) {
    lg.Error(why.Text());
    return;
  }
  // The sentinel alone: the exception was not an error and carried no text.
  if (why.Cause().ok()) return;
  lg.Error(why.Message());  // what was thrown
  lg.Error(CaughtAtLine());
}

bool RunRecovered(const std::function<void()>& fn, const std::string& name) {
  try {
    RunNamed(fn, name);
  } catch (const std::exception& e) {
    LogTaskFailure(name, ErrUncaughtException().Wrap(e.what()));
    return false;
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace qv::agent::helper
