// The threads of this process as the kernel lists them, for tests that
// check what the engine starts and leaves behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace qv::wireguard::testing {

// Thread names (as /proc/self/task/*/comm holds them) and how many bear each.
inline std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  closedir(dir);
  return names;
}

inline int ThreadCount() {
  int n = 0;
  for (const auto& [name, count] : ThreadNames()) n += count;
  return n;
}

inline int ThreadsNamed(const std::string& name) {
  auto names = ThreadNames();
  auto it = names.find(name);
  return it == names.end() ? 0 : it->second;
}

// A joined thread leaves the kernel's list a moment after the join returns.
template <class F>
bool Settles(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv::wireguard::testing
