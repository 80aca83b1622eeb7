// git configuration files read through libgit2, from a private copy that is
// refused when it holds an include section (libgit2 follows those to other
// files unasked).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::agent::edlp::repository {

// The values of keys ("remote.origin.url") in the file at path: nothing for a
// key that is absent; the last value for a key given more than once, as git
// reads it.
Result<std::vector<std::optional<std::string>>> ReadGitConfig(const std::string& path,
                                                              const std::vector<std::string>& keys,
                                                              const std::string& temp_dir, size_t max_bytes);

}  // namespace qv::agent::edlp::repository
