// Helpers shared by the engine and the update half of the layer.
#pragma once

#include <string>
#include <vector>

#include "qv/error.h"

namespace lame {

void SetLastError(std::string text);

inline constexpr size_t kMaxManifestBytes = 1 << 20;
// Loads the files into a scratch engine and drops it: the database is usable.
qv::Error TestLoad(const std::vector<std::string>& files);

qv::Result<std::string> ReadSmallFile(const std::string& path, size_t limit);

// Copies `text` into a fixed field, always terminated.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}

}  // namespace lame
