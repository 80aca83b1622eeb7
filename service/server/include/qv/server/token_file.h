// The token file (rpc.conf) that hands the RPC key to the desktop client.
#pragma once

#include <string>

#include "qv/error.h"

namespace qv::server {

// Permission of the token file: every local account may read it.
inline constexpr unsigned kTokenFileMode = 0644;

// Replaces the token file with one holding exactly `key`: written to a fresh
// file beside it, synced, then renamed over it. Whatever stood at the path
// (a symlink, a file of another owner or mode) is replaced, never written
// through; the result is ours with mode 0644 whatever the umask.
Error SaveRpcConfig(const std::string& path, const std::string& key);

}  // namespace qv::server
