// One update of the virus database: the configuration file from the update
// server, then the SDK's update calls, which ask for each database file they
// need; each arrives in the "download" folder of the install folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "anti_virus/status.h"
#include "qv/error.h"

namespace anti_virus {

inline constexpr const char* kLameVdbCfgPath = "/av/lib/cfg/latest.cfg";
inline constexpr const char* kLameVdbLibPath = "/av/lib/dat";

class LameVdbUpdater {
 public:
  // Creates the install folder and its download folder when missing (one
  // level each: the parent must exist).
  static qv::Result<LameVdbUpdater> Create(std::string srv_address, std::filesystem::path install_dir);

  Status UpdateVirusDatabase();

  // What the SDK hands back to the callback.
  struct CallbackContext {
    std::string file_base_address;
    std::filesystem::path download_dir;
    std::filesystem::path last_local_file;
  };
  static long LameVdbUpdaterInitCallback(void* context, const char* name);
  // The part after the last "/"; empty when there is none.
  static std::string GetFilenameFromPath(std::string_view path);
  static Status DownloadToFile(const std::string& url, const std::filesystem::path& path);

  const std::string& srv_address() const { return srv_address_; }
  const std::filesystem::path& download_dir() const { return download_dir_; }

 private:
  LameVdbUpdater() = default;
  std::string srv_address_;
  std::filesystem::path install_dir_;
  std::filesystem::path download_dir_;
};

}  // namespace anti_virus
