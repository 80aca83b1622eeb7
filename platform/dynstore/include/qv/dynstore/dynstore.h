// The system configuration dynamic store of macOS, in its place one JSON file
// shared with the scutil stand-in (tools/macnet/scutil): an object of keys,
// each a dictionary. $QUORVANE_SCUTIL_STORE names the file, else
// <tool root>/.scutil/store.json. Every change takes the stand-in's lock file,
// and the file is replaced whole (temporary file, fsync, rename).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "qv/error.h"

namespace qv::dynstore {

std::string StorePath();

// Sets `key` to the dictionary `value`, creating the store when absent.
Error SetValue(const std::string& key, const nlohmann::json& value);
// The key's dictionary; null when the key or the store is absent.
Result<nlohmann::json> GetValue(const std::string& key);

}  // namespace qv::dynstore
