// A fresh folder under the temporary folder (TMPDIR, else /tmp) for one test,
// removed with everything in it when the owner goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::testkit {

// A template for mkdtemp under the temporary folder: "<tmp>/<tag>-XXXXXX",
// for a folder whose owner removes it itself.
inline std::string TempTemplate(std::string_view tag) {
  return (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
}

class TempDir {
 public:
  // The folder is named "<tag>-XXXXXX"; a test that cannot get one cannot
  // run, so failing to make it throws (gtest reports it as the test's failure).
  explicit TempDir(std::string_view tag = "qv") {
    std::string tmpl = TempTemplate(tag);
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A name inside the folder.
  std::filesystem::path operator/(std::string_view name) const { return std::filesystem::path(path_) / name; }
  std::string File(std::string_view name) const { return (*this / name).string(); }

 private:
  std::string path_;
};

}  // namespace qv::testkit
