#include "qv/helper/base.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace qv::helper {
namespace {

std::mutex mu;
bool resolved = false;
std::string base_dir;

// argv[0] of this process, read back from the kernel so that no caller has
// to hand it over.
std::string ProgramArg0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

std::string Resolve() {
  namespace fs = std::filesystem;
  std::string arg0 = ProgramArg0();
  fs::path dir;
  if (arg0.find('/') != std::string::npos) {
    dir = fs::path(arg0).parent_path();
  } else {
    // Found through PATH: the working directory would be wrong, the
    // executable's own link is not.
    std::error_code ec;
    dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return "";
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return "";
  std::string out = abs.lexically_normal().string();
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string GetCurrentPath() {
  std::lock_guard lock(mu);
  if (!resolved) {
    base_dir = Resolve();
    resolved = true;
  }
  return base_dir;
}

void SetCurrentPath(std::string dir) {
  std::lock_guard lock(mu);
  base_dir = std::move(dir);
  resolved = true;
}

std::string LogDir() { return GetCurrentPath() + "/logs"; }

}  // namespace qv::helper
