#include "qv/agent/helper/go.h"

#include <execinfo.h>

#include <thread>

#include "qv/agent/log/logger.h"
#include "qv/thread.h"

namespace qv::agent::helper {

namespace {

// The current stack as one line: tabs removed, line breaks as blanks.
std::string StackLine() {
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
  return out;
}

void LogPanic(const std::exception_ptr& ep) {
  const auto& lg = log::GoRoutineLogger();
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    lg.Error(e.what());
    lg.Error(StackLine());
  } catch (...) {
    // A value that is not an error is not logged.
  }
}

// Runs fn; returns the escaped exception, if any.
std::exception_ptr Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

namespace {
// Logs start and end under the name; the escaped exception is logged and
// returned.
std::exception_ptr RunNamed(const std::function<void()>& fn, const std::string& name) {
  const auto& lg = log::GoRoutineLogger();
  if (!name.empty()) lg.Info(name + " started");
  std::exception_ptr ep = Guarded(fn);
  if (!name.empty()) lg.Info(name + " stopped");
  if (ep) LogPanic(ep);
  return ep;
}
}  // namespace

bool RunRecovered(const std::function<void()>& fn, const std::string& name) { return RunNamed(fn, name) == nullptr; }

void GoWithRecover(std::function<void()> fn, std::string name, PanicCallback on_panic) {
  std::thread([fn = std::move(fn), name = std::move(name), on_panic = std::move(on_panic)] {
    if (!name.empty()) SetThreadName(name);
    std::exception_ptr ep = RunNamed(fn, name);
    if (ep && on_panic) on_panic(ep);
  }).detach();
}

}  // namespace qv::agent::helper
