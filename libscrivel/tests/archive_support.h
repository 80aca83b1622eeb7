// Archives made at test time with the real tools (zip, 7z, tar, gzip, bzip2,
// xz), and what `7z l` says of them.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace scrivel::testing {

// Runs a shell command in a folder; true when it exits with 0.
inline bool RunIn(const std::string& dir, const std::string& command) {
  std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

struct ListedMember {
  std::string path;
  uint64_t size = 0;
  bool folder = false;
  bool operator==(const ListedMember&) const = default;
};

inline void PrintTo(const ListedMember& m, std::ostream* os) {
  *os << "{" << m.path << ", " << m.size << (m.folder ? ", folder}" : "}");
}

// The members as `7z l -slt` lists them: one block of "Key = value" lines per
// member; a member without a stored name has no Path line and is named after
// the archive, as the wrapper's caller names it.
inline std::vector<ListedMember> SevenZipList(const std::string& archive) {
  std::string out = Shell("7z l -slt -p- '" + archive + "' 2>/dev/null");
  std::vector<ListedMember> members;
  size_t start = out.find("\n----------\n");
  if (start == std::string::npos) return members;
  std::istringstream in(out.substr(start + 12));
  bool open = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      open = false;
      continue;
    }
    if (!open) members.push_back({std::filesystem::path(archive).stem().string()});
    open = true;
    if (line.rfind("Path = ", 0) == 0) members.back().path = line.substr(7);
    if (line.rfind("Size = ", 0) == 0) members.back().size = std::strtoull(line.c_str() + 7, nullptr, 10);
    if (line == "Folder = +" || line.rfind("Attributes = D", 0) == 0) members.back().folder = true;
  }
  return members;
}

// Tools the archive tests need; they come with scripts/packages/scrivel-archive.txt.
inline void RequireArchiveTools() {
  for (const char* tool : {"7z", "zip", "tar", "gzip", "bzip2", "xz"}) {
    ASSERT_TRUE(HaveTool(tool)) << tool << " is missing (bash scripts/setup.sh)";
  }
}

}  // namespace scrivel::testing
