// Small helpers shared by the parsers of libscrivel.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "scrivel/scrivel.h"

namespace scrivel::util {

// printf-style formatting into an owned, NUL-terminated array; empty when the
// format cannot be measured.
std::unique_ptr<char[]> format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

// Base of objects that are neither copied nor moved.
class Frozen {
 public:
  Frozen() = default;
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  virtual ~Frozen() = default;
};

// The system's text for the current errno.
const char* ErrnoText();

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(char32_t cp, std::string& out);

}  // namespace scrivel::util

namespace scrivel {

// Writes to standard error, one line per message.
class StdLogger : public Logger {
 public:
  void Fault(const char* msg) override;
  void Err(const char* msg) override;
  void Notice(const char* msg) override;
  void Info(const char* msg) override;
  void Debug(const char* msg) override;
};

}  // namespace scrivel

// Formats and logs in one step: SCRIVEL_LOG(logger, Info, "fmt %s", x).
#define SCRIVEL_LOG(logger, level, ...) ((logger)->level(::scrivel::util::format(__VA_ARGS__).get()))
