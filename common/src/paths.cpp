/*
 * Works out the folders under which system and tool paths are looked up. An override set by the
 * program wins, then a non-empty environment variable, then a default. The overrides share one
 * mutex, and an empty one counts as not set.
 */
#include "qv/paths.h"

#include <cstdlib>
#include <mutex>

namespace qv {
namespace {

std::mutex mu;
std::string system_root_override;
std::string tool_root_override;

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

std::string JoinRoot(std::string_view root, std::string_view absolute) {
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Leaves one slash at the join: "/mnt/" with "etc" gives "/mnt/etc", and root "/" with "/etc"
  // gives "/etc".
  if (absolute.empty() || absolute.front() != '/') out += '/';
  out += absolute;
  return out;
}

std::string SystemRoot() {
  std::lock_guard lock(mu);
  if (!system_root_override.empty()) return system_root_override;
  return EnvOr("QUORVANE_ROOT", "/");
}

std::string ToolRoot() {
  {
    // The lock must be released before SystemRoot() below, which takes the same non-recursive
    // mutex.
    std::lock_guard lock(mu);
    if (!tool_root_override.empty()) return tool_root_override;
  }
#ifdef __APPLE__
  return EnvOr("QUORVANE_TOOL_ROOT", SystemRoot());
#else
  return EnvOr("QUORVANE_TOOL_ROOT", JoinRoot(SystemRoot(), "/macos"));
#endif
}

void SetSystemRoot(std::string root) {
  std::lock_guard lock(mu);
  system_root_override = std::move(root);
}

void SetToolRoot(std::string root) {
  std::lock_guard lock(mu);
  tool_root_override = std::move(root);
}

std::string SystemPath(std::string_view absolute) {
  std::string root = SystemRoot();
  if (root == "/") return std::string(absolute);
  return JoinRoot(root, absolute);
}

std::string ToolPath(std::string_view absolute) { return JoinRoot(ToolRoot(), absolute); }

}  // namespace qv
