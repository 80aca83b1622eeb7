// The lines a device logged, for tests that look for them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qv::wireguard::testing {

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Has(const std::string& part) {
    std::lock_guard l(mu);
    for (const auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  size_t Count(const std::string& part) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
  std::string Last(const std::string& part) {
    std::lock_guard l(mu);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->find(part) != std::string::npos) return *it;
    return "";
  }
};

}  // namespace qv::wireguard::testing
