#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "qv/agent/edlp/extractor/examined_file.h"

namespace qv::agent::edlp::extractor {

const Error& ErrParentComponent() {
  static const Error e("path has a parent component");
  return e;
}

const Error& ErrNotRegular() {
  static const Error e("not a regular file");
  return e;
}

namespace {

bool HasParentComponent(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

Result<ExaminedFile> ExaminedFile::Open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  if (HasParentComponent(path)) return ErrParentComponent().Wrap("open " + path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ErrNotRegular().Wrap("open " + path);
  }
  return ExaminedFile(path, fd, st);
}

ExaminedFile::ExaminedFile(ExaminedFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), st_(o.st_) {
  o.fd_ = -1;
}

ExaminedFile& ExaminedFile::operator=(ExaminedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    st_ = o.st_;
    o.fd_ = -1;
  }
  return *this;
}

ExaminedFile::~ExaminedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ExaminedFile::ReadAt(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> ExaminedFile::ReadAll(uint64_t limit) const {
  std::string out;
  constexpr size_t kChunk = 1 << 20;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit + 1 - out.size()));
    auto chunk = ReadAt(out.size(), want);
    if (!chunk.ok()) return chunk.error();
    out += *chunk;
    if (out.size() > limit) return Error("read " + path_ + ": file larger than " + std::to_string(limit) + " bytes");
    if (chunk->size() < want) return out;
  }
}

Result<std::string> ExaminedFile::Md5() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Error("md5: no digest context");
  std::string buf(1 << 16, '\0');
  uint64_t off = 0;
  for (;;) {
    ssize_t r = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(r));
    off += static_cast<uint64_t>(r);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

bool ExaminedFile::PathStillNamesIt() const {
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0) return false;
  return S_ISREG(now.st_mode) && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino;
}

}  // namespace qv::agent::edlp::extractor
