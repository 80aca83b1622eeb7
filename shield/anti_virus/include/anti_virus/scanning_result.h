// What a scan found in one file. The caller owns the result and may reuse
// one object for many files: each scan resets it first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace anti_virus {

class MalwareInfo {
 public:
  const std::string& GetMalwareName() const { return name_; }
  void SetMalwareName(std::string v) { name_ = std::move(v); }
  const std::string& GetMalwareType() const { return type_; }
  void SetMalwareType(std::string v) { type_ = std::move(v); }
  const std::string& GetMalwareMessage() const { return message_; }
  void SetMalwareMessage(std::string v) { message_ = std::move(v); }
  const std::string& GetMalwareAppFlags() const { return app_flags_; }
  void SetMalwareAppFlags(std::string v) { app_flags_ = std::move(v); }

 private:
  std::string name_, type_, message_, app_flags_;
};

class FileScanningResult {
 public:
  enum FileType : int { kRegular = 0, kArchive = 1, kInArchive = 2 };

  bool IsFileClean() const { return clean_; }
  void SetIsFileClean(bool v) { clean_ = v; }
  const std::filesystem::path& GetFilePath() const { return path_; }
  void SetFilePath(std::filesystem::path v) { path_ = std::move(v); }
  FileType GetFileType() const { return type_; }
  void SetFileType(FileType v) { type_ = v; }
  uint32_t GetArchiveLevel() const { return level_; }
  void SetArchiveLevel(uint32_t v) { level_ = v; }
  const std::vector<MalwareInfo>& GetMalwareInfos() const { return infos_; }
  void SetMalwareInfos(std::vector<MalwareInfo> v) { infos_ = std::move(v); }
  void AppendMalwareInfo(MalwareInfo&& info) { infos_.push_back(std::move(info)); }

  // Clean, regular file, level 0, no detections; the path stays.
  void Reset() {
    clean_ = true;
    type_ = kRegular;
    level_ = 0;
    infos_.clear();
  }

 private:
  bool clean_ = true;
  std::filesystem::path path_;
  FileType type_ = kRegular;
  uint32_t level_ = 0;
  std::vector<MalwareInfo> infos_;
};

}  // namespace anti_virus
