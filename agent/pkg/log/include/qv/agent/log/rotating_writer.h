// A file that is moved aside under a dated name before it would pass its
// size limit; old dated files beyond the count or age limits are deleted.
// Not thread-safe: the logger's sink mutex serialises it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::agent::log {

class RotatingWriter {
 public:
  struct Limits {
    uint64_t max_bytes = 10ull * 1024 * 1024;
    int max_backups = 3;
    std::chrono::hours max_age{24 * 30};
  };
  RotatingWriter(std::string path, Limits limits);
  RotatingWriter(std::string path) : RotatingWriter(std::move(path), Limits{}) {}
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  Error Write(std::string_view data);

  // The dated name for a rotation at t: base-YYYY-MM-DDTHH-MM-SS.mmm.ext
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  Error Open();
  Error Rotate();
  void Prune();

  std::string path_;
  Limits limits_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace qv::agent::log
