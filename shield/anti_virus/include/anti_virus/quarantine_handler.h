// Moves a file into the quarantine folder and back. An entry is the file's
// bytes combined by exclusive or with a repeating key, the key's phase
// starting again at every 4 MiB block; no header, same length. Beside it, in
// the folder's ".records" sub-folder, a record keeps the original's owner
// and mode for the way back.
//
// The folder of the original is reached one component at a time without
// following a symbolic link that some account other than root made: a user
// who swaps a folder on the way for a link cannot steer the service's reads,
// writes or removals into a folder of someone else's. The original itself is
// opened, checked and removed through that folder's descriptor. An entry is
// private (0600) in a private folder (0700); an id already in use is an error
// and leaves everything as it was; a restore never replaces an existing file.
// The source is removed only after a complete copy, and a failed removal is a
// failure (the new copy is then removed, so exactly one of the two remains).
#pragma once

#include <sys/types.h>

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
inline constexpr const char* kQuarantineRecordsFolder = ".records";

// The configured key, else the built-in one.
std::string CurrentQuarantineKey();

// A single file-name component: not empty, not "." or "..", no "/".
bool IsValidQuarantineUuid(std::string_view uuid);

// What a quarantined file was: "uid=N\ngid=N\nmode=OOOO\n".
struct QuarantineRecord {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;  // permission bits only
};
std::string FormatQuarantineRecord(const QuarantineRecord& record);
// Refuses anything but the three lines with numbers in range.
qv::Result<QuarantineRecord> ParseQuarantineRecord(std::string_view text);

class QuarantineHandler {
 public:
  QuarantineHandler(std::filesystem::path quarantine_dir, std::string key)
      : dir_(std::move(quarantine_dir)), key_(std::move(key)) {}

  Status QuarantineFile(std::string_view uuid, const std::filesystem::path& origin);
  Status RecoverFile(std::string_view uuid, const std::filesystem::path& origin);

  // The transform of one block, in place; `data` starts a block.
  static void XorBlock(char* data, size_t n, std::string_view key);
  // The transforming copy between two open files.
  static qv::Error CopyXor(int in, int out, std::string_view key);

 private:
  std::filesystem::path dir_;
  std::string key_;
};

}  // namespace anti_virus
