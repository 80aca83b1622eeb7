// Small helpers shared by the parsers of libscrivel.
#pragma once

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <initializer_list>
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

// Opens a document for reading. A FIFO, socket or device node named like a
// document would block the open or its reads for ever, so the open never
// waits and anything but a regular file is refused. Returns the descriptor
// (blocking again, close-on-exec), or -1 with *error set to the reason.
int OpenRegularFile(const char* path, const char** error);
// OpenRegularFile as a stdio stream ("rb"); null with *error set on failure.
std::FILE* OpenRegularStream(const char* path, const char** error);
// The reason OpenRegularFile gives for a file that is not a regular one.
extern const char kNotRegularFile[];

// True when the bytes are well-formed UTF-8 holding at least one multibyte
// character.
bool IsMultibyteUtf8(const char* data, size_t size);

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(char32_t cp, std::string& out);

// Opens the first of the libraries that loads and keeps it for the life of the
// process; null when none does. Libraries only some documents need are opened
// this way so that a start does not pay for loading them.
void* OpenLibrary(std::initializer_list<const char*> names);

// Runs body at an exported entry: no exception may cross into a caller in
// another library or in C. One that comes (memory running out, most often)
// gives fallback, logged at Err level when a logger is given.
template <typename T, typename F>
T Guarded(const char* where, Logger* logger, T fallback, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    if (logger != nullptr) logger->Err(format("%s: %s", where, e.what()).get());
  } catch (...) {
    if (logger != nullptr) logger->Err(format("%s: unknown exception", where).get());
  }
  return fallback;
}

template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
  fn = lib == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace scrivel::util

// For a table of library calls given as an X-macro list: a pointer member per
// call, and (inside a constructor with `void* lib` and `bool ok`) its lookup.
#define SCRIVEL_DECLARE_CALL(name) decltype(&::name) name = nullptr;
#define SCRIVEL_RESOLVE_CALL(name) ok = ::scrivel::util::Resolve(lib, #name, name) && ok;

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
