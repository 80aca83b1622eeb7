#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace scrivel::util {

std::unique_ptr<char[]> format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::unique_ptr<char[]> out;
  if (len >= 0) {
    out.reset(new char[static_cast<size_t>(len) + 1]());
    std::vsnprintf(out.get(), static_cast<size_t>(len) + 1, fmt, args);
  }
  va_end(args);
  return out;
}

const char* ErrnoText() { return std::strerror(errno); }

}  // namespace scrivel::util

namespace scrivel {
namespace {
void WriteLine(const char* prefix, const char* msg) {
  if (msg == nullptr) return;
  std::fprintf(stderr, "%s%s\n", prefix, msg);
  std::fflush(stderr);
}
}  // namespace

void StdLogger::Fault(const char* msg) { WriteLine("warnning: ", msg); }
void StdLogger::Err(const char* msg) { WriteLine("error:", msg); }
void StdLogger::Notice(const char* msg) { WriteLine("warnning: ", msg); }
void StdLogger::Info(const char* msg) { WriteLine("info: ", msg); }
void StdLogger::Debug(const char*) {}

}  // namespace scrivel
