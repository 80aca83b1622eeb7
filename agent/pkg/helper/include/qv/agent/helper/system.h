// Small system utilities of the agent. macOS tools are run through the tool
// root and system files are read through the system root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/context.h"
#include "qv/error.h"

namespace qv::agent::helper {

// False only when the file system says the path does not exist.
bool FileExist(const std::string& path);

// Runs program with args (no shell); its whole standard output. A failed
// start or a non-zero exit gives an error. A macOS tool named by its
// absolute path runs from the tool root, as qv/process/tools.h says, with
// the tool root's folders first on the child's PATH.
Result<std::string> Exec(const std::string& program, const std::vector<std::string>& args);
// Exec of "/bin/bash -c line".
Result<std::string> ExecShell(const std::string& line);

// The user at the console (owner of /dev/console, asked of the stat tool).
// Asked every time: another user may have logged in since.
Result<std::string> GetCurrentUser();
// Home folder of the console user, or "" on any failure.
std::string GetCurrentUserHomeDir();

// MD5 of the file's contents as 32 lower-case hex digits, read in chunks.
// The path names a file a user may swap at any time: it is opened once
// without following any link or blocking, and only a regular file is read
// (a FIFO, a device or a link is an error at once). Cancelling ctx ends a
// long read between two chunks with an error.
Result<std::string> CalcFileMd5(const std::string& path, const Context& ctx = Context::Background());
// The same on a regular file already open (read from its start with pread,
// so the descriptor's offset is left as it was); `what` names it in errors.
Result<std::string> CalcFdMd5(int fd, const std::string& what, const Context& ctx = Context::Background());

struct OSVersion {
  int major = 0, minor = 0, patch = 0;
};
// ProductVersion of the system version file (cached once read).
Result<OSVersion> ReadOSSemanticVersion();
// Parses "11.4" → 11.4.0; pieces after the third are ignored.
Result<OSVersion> ParseSemanticVersion(std::string_view text);
// Drops the cached version (tests).
void ResetOSVersionCache();

// Invalid UTF-8 sequences become U+FFFD; surrogates and values above
// U+10FFFF are dropped.
std::string UTF8String(std::string_view text);

// Lines of "key: value", first occurrence of a key wins.
std::string ValueOfKey(const std::string& output, const std::string& key);

// Device facts read at program start ("" when unreadable).
std::string ReadComputerName();
std::string ReadSerialNumber();

}  // namespace qv::agent::helper
