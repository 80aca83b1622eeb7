// Reading outside files without being steered: one open, never through a
// final symbolic link, regular files only, a cap on the bytes; and private
// temporary copies that only this process can read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::agent::edlp::repository {

// The whole file, refused when it is a link, not a regular file or longer
// than max bytes.
Result<std::string> ReadPrivateFile(const std::string& path, size_t max);

// A file made with mkstemp (0600, created exclusively) in a folder; removed
// when the owner goes.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile() { Remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // A new empty file "<dir>/<tag>-XXXXXX"; fd receives its open descriptor,
  // which the caller closes.
  static Result<TempFile> Create(const std::string& dir, std::string_view tag, int& fd);
  // A new file holding data, flushed and closed.
  static Result<TempFile> WithData(const std::string& dir, std::string_view tag, std::string_view data);

  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
};

// A folder made with mkdtemp (0700) in a folder; removed with everything in
// it when the owner goes.
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&& other) noexcept;
  ~TempFolder() { Remove(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // A new folder "<dir>/<tag>-XXXXXX".
  static Result<TempFolder> Create(const std::string& dir, std::string_view tag);
  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
};

// A copy of a database in a private folder of its own, so that whatever the
// database engine makes beside it (a -wal or -shm file for a database in WAL
// mode, even when opened read-only) lies in that folder, cannot be planted
// there by anyone else, and goes with it.
struct PrivateCopy {
  TempFolder folder;
  std::string path;  // folder + "/wc.db"
};

// Copies a regular file (no final link) into a new private folder, streaming,
// refused when it holds more than max bytes.
Result<PrivateCopy> BackupDBFile(const std::string& dir, const std::string& source, uint64_t max);

}  // namespace qv::agent::edlp::repository
