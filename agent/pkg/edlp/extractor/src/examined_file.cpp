/*
 * Ties every look at a file to the single descriptor taken when it was opened. Open walks the
 * path, keeps the status and hands the descriptor to an object that can be moved but not copied,
 * which closes it at the end. The read and digest methods use pread with explicit offsets, so they
 * share no file position and can run in any sequence. Only PathStillNamesIt goes back to the name,
 * comparing what it leads to now with the stored device and node number.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "qv/agent/edlp/extractor/examined_file.h"
#include "qv/safe_open.h"

namespace qv::agent::edlp::extractor {

const Error& ErrParentComponent() {
  static const Error e("path has a parent component");
  return e;
}

const Error& ErrNotRegular() {
  static const Error e("not a regular file");
  return e;
}

const Error& ErrDigestSkipped() {
  static const Error e("digest not taken");
  return e;
}

namespace {

// Whole components are compared, so "a/../b" is caught while "a..b" passes. A path ending in "/"
// yields one last empty component, which matches nothing.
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
  // A NUL byte inside the string would end the path early for the system calls, so the file opened
  // would differ from the name kept in path_.
  if (path.empty() || path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  if (HasParentComponent(path)) return ErrParentComponent().Wrap("open " + path);
  // Every component is walked without following a link: a folder of the
  // path that a user swapped for a link leads nowhere. The open does not
  // block on a FIFO; anything but a regular file is refused on the
  // descriptor.
  struct stat st {};
  auto opened = OpenRegularFile(path, PathLinks::kNone, &st);
  if (!opened.ok()) {
    // The EINVAL for an empty path or a NUL byte has already returned above, so it is not turned
    // into this text.
    if (opened.error().Code() == EINVAL) return ErrNotRegular().Wrap("open " + path);
    return opened.error();
  }
  // Release gives up ownership, so from here only the ExaminedFile closes the descriptor.
  int fd = opened->Release();
  return ExaminedFile(path, fd, st);
}

ExaminedFile::ExaminedFile(ExaminedFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      st_(o.st_),
      digest_max_(o.digest_max_),
      digest_clock_(o.digest_clock_),
      digest_deadline_(o.digest_deadline_) {
  // Without this both objects would close the same number, perhaps after another open had reused
  // it.
  o.fd_ = -1;
}

ExaminedFile& ExaminedFile::operator=(ExaminedFile&& o) noexcept {
  // On self-assignment the close below would destroy the descriptor that is about to be kept.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    st_ = o.st_;
    digest_max_ = o.digest_max_;
    digest_clock_ = o.digest_clock_;
    digest_deadline_ = o.digest_deadline_;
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
    // pread may return less than asked, so the loop goes on until n bytes or the end of the file;
    // the unused tail is cut off afterwards.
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

Error ExaminedFile::ReadAllInto(uint64_t limit, std::string& out) const {
  out.clear();
  std::string buf(1 << 16, '\0');
  for (;;) {
    // The size of out doubles as the file offset, so out must hold exactly the bytes read so far.
    ssize_t r = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(out.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);  // what came before stays in out
    }
    if (r == 0) return {};
    if (out.size() + static_cast<size_t>(r) > limit) {
      // With a limit of 100000, the first block brings 65536 bytes and a full second one would
      // pass the limit, so 34464 are added before the error. A file of exactly the limit ends
      // normally, because the next read returns 0.
      out.append(buf.data(), static_cast<size_t>(limit - out.size()));
      return Error("read " + path_ + ": file larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf.data(), static_cast<size_t>(r));
  }
}

Result<std::string> ExaminedFile::ReadAll(uint64_t limit) const {
  std::string out;
  if (Error err = ReadAllInto(limit, out); !err.ok()) return err;
  return out;
}

Result<std::string> ExaminedFile::Md5() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Error("md5: no digest context");
  // This uses the size recorded at opening, so an oversized file is turned down before a byte is
  // read.
  if (static_cast<uint64_t>(st_.st_size) > digest_max_) {
    return ErrDigestSkipped().Wrap(path_ + ": larger than " + std::to_string(digest_max_) + " bytes");
  }
  std::string buf(1 << 16, '\0');
  uint64_t off = 0;
  for (;;) {
    // A sparse or endless file may hold far more than it takes on disk.
    if (digest_clock_ != nullptr && digest_clock_->Mono() >= digest_deadline_) {
      return ErrDigestSkipped().Wrap(path_ + ": not done within its time after " + std::to_string(off) + " bytes");
    }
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
    // High half first: the byte 0xA7 becomes "a7".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

bool ExaminedFile::IsFile(uint64_t device, uint64_t inode) const {
  return static_cast<uint64_t>(st_.st_ino) == inode && DeviceMatches(static_cast<uint64_t>(st_.st_dev), device);
}

bool ExaminedFile::PathStillNamesIt() const {
  auto now = OpenRegularFile(path_, PathLinks::kNone);
  return now.ok() && SameFile(now->Get(), st_.st_dev, st_.st_ino);
}

// For example, 0x100000802 matches a recorded 0x802, but a recorded 0x200000802 exceeds 32 bits
// and must be equal as a whole.
bool DeviceMatches(uint64_t ours, uint64_t recorded) {
  // The 32-bit attribute token holds the low half of the device number.
  return ours == recorded || (recorded <= UINT32_MAX && (ours & UINT32_MAX) == recorded);
}

}  // namespace qv::agent::edlp::extractor
