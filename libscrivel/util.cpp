#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

const char kNotRegularFile[] = "not a regular file";

int OpenRegularFile(const char* path, const char** error) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = ErrnoText();
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = ErrnoText();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = kNotRegularFile;
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // regular files never block anyway
  return fd;
}

std::FILE* OpenRegularStream(const char* path, const char** error) {
  int fd = OpenRegularFile(path, error);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    *error = ErrnoText();
    ::close(fd);
  }
  return file;
}

bool IsMultibyteUtf8(const char* data, size_t size) {
  bool multibyte = false;
  for (size_t i = 0; i < size;) {
    auto b = static_cast<unsigned char>(data[i]);
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > size) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return false;
    }
    multibyte |= len > 1;
    i += len;
  }
  return multibyte;
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void* OpenLibrary(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
  }
  return nullptr;
}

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
