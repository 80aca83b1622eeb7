// Moves a file into the quarantine folder and back. An entry is the file's
// bytes combined by exclusive or with a repeating key, the key's phase
// starting again at every 4 MiB block; no header, same length.
//
// Paths are opened without following a symbolic link in their last
// component; an entry is private (0600) in a private folder (0700); a
// restore never replaces an existing file. The source is removed only after
// a complete copy, and a failed removal is a failure (the new copy is then
// removed, so exactly one of the two remains).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "anti_virus/status.h"
#include "qv/error.h"

namespace anti_virus {

// The built-in transform key; the settings' quarantine_key replaces it.
inline constexpr std::string_view kDefaultQuarantineKey = "Qv7#sHiElD9";
inline constexpr size_t kQuarantineBlockSize = 4 * 1024 * 1024;

// The configured key, else the built-in one.
std::string CurrentQuarantineKey();

// A single file-name component: not empty, not "." or "..", no "/".
bool IsValidQuarantineUuid(std::string_view uuid);

class QuarantineHandler {
 public:
  QuarantineHandler(std::filesystem::path quarantine_dir, std::string key)
      : dir_(std::move(quarantine_dir)), key_(std::move(key)) {}

  Status QuarantineFile(std::string_view uuid, const std::filesystem::path& origin);
  Status RecoverFile(std::string_view uuid, const std::filesystem::path& origin);

  enum class Target { kReplace, kCreateNew };
  // The transforming copy. On failure a destination it created is removed.
  static qv::Error FileXor(const std::filesystem::path& src, const std::filesystem::path& dst, std::string_view key,
                           Target target);
  // The transform of one block, in place; `data` starts a block.
  static void XorBlock(char* data, size_t n, std::string_view key);

 private:
  std::filesystem::path dir_;
  std::string key_;
};

}  // namespace anti_virus
