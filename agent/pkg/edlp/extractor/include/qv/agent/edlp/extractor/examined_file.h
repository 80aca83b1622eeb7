// A file under examination, opened once: its type, text and checksum are all
// read through this one descriptor, so a path swapped for another file (or a
// link) between the steps cannot feed one step another file's bytes.
//
// Opening refuses a path with a ".." component, a symbolic link as any of
// its components (folders included: every folder is walked without
// following) and anything but a regular file; a FIFO or device is never
// read (the open does not block on it).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "qv/error.h"

namespace qv::agent::edlp::extractor {

class ExaminedFile {
 public:
  static Result<ExaminedFile> Open(const std::string& path);

  ExaminedFile(ExaminedFile&& other) noexcept;
  ExaminedFile& operator=(ExaminedFile&& other) noexcept;
  ExaminedFile(const ExaminedFile&) = delete;
  ExaminedFile& operator=(const ExaminedFile&) = delete;
  ~ExaminedFile();

  const std::string& path() const { return path_; }
  // Status taken from the descriptor when the file was opened.
  const struct stat& status() const { return st_; }
  int fd() const { return fd_; }

  // Up to `n` bytes from `offset` (fewer at the end of the file).
  Result<std::string> ReadAt(uint64_t offset, size_t n) const;
  // The whole content, at most `limit` bytes; more is an error.
  Result<std::string> ReadAll(uint64_t limit) const;
  // MD5 of the whole content as 32 lower-case hex digits.
  Result<std::string> Md5() const;
  // Whether this descriptor holds the file of that device and node number
  // (as an audit record names it).
  bool IsFile(uint64_t device, uint64_t inode) const;
  // Whether the path, walked again without following links, still leads to
  // this file (same device and inode).
  bool PathStillNamesIt() const;

 private:
  ExaminedFile(std::string path, int fd, const struct stat& st) : path_(std::move(path)), fd_(fd), st_(st) {}
  std::string path_;
  int fd_ = -1;
  struct stat st_ {};
};

// Device numbers compared as the record may carry them: whole, or only
// their low 32 bits (the 32-bit attribute token).
bool DeviceMatches(uint64_t ours, uint64_t recorded);

// Refusal texts, for callers that tell them apart.
const Error& ErrParentComponent();  // "path has a parent component"
const Error& ErrNotRegular();       // "not a regular file"

}  // namespace qv::agent::edlp::extractor
