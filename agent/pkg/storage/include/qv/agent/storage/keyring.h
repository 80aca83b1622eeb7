// The store's data key, wrapped by the master key: a small file of
// magic, creation time, nonce, sealed key and tag (AES-128-GCM, the header
// bound as associated data). A wrong master key fails to open it.
#pragma once

#include <cstdint>
#include <string>

#include "qv/error.h"

namespace qv::agent::storage {

struct DataKey {
  std::string key;  // 32 random bytes
  int64_t created = 0;  // unix seconds
};

Result<DataKey> NewDataKey(int64_t now);
std::string WrapDataKey(const DataKey& dk, const std::string& master);
Result<DataKey> UnwrapDataKey(const std::string& sealed, const std::string& master);

// The whole of a small file (at most 1 MiB), never through a symlink.
Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace qv::agent::storage
