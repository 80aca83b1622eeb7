// One update of the virus database: the configuration file from the update
// server, then the SDK's update calls, which ask for each database file they
// need; each arrives in the "download" folder of the install folder.
//
// An update server may be hostile: the configuration is taken only up to
// kMaxVdbCfgBytes, each database file only up to the size the signed
// configuration gives it (a file it does not list is not fetched), and
// whatever an update refuses is removed from the download folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "anti_virus/status.h"
#include "qv/error.h"

namespace anti_virus {

inline constexpr const char* kLameVdbCfgPath = "/av/lib/cfg/latest.cfg";
inline constexpr const char* kLameVdbLibPath = "/av/lib/dat";
// The largest configuration the engine reads.
inline constexpr uint64_t kMaxVdbCfgBytes = 1 << 20;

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
    std::map<std::string, uint64_t> sizes;  // of the signed configuration, by file name
    std::vector<std::filesystem::path> fetched;
  };
  static long LameVdbUpdaterInitCallback(void* context, const char* name);
  // The part after the last "/"; empty when there is none.
  static std::string GetFilenameFromPath(std::string_view path);
  static Status DownloadToFile(const std::string& url, const std::filesystem::path& path,
                               uint64_t max_bytes = UINT64_MAX);

  const std::string& srv_address() const { return srv_address_; }
  const std::filesystem::path& download_dir() const { return download_dir_; }

 private:
  LameVdbUpdater() = default;
  std::string srv_address_;
  std::filesystem::path install_dir_;
  std::filesystem::path download_dir_;
};

}  // namespace anti_virus
