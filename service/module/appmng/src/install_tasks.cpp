#include "qv/appmng/install_tasks.h"

#include <charconv>

namespace qv::appmng {
namespace {

template <class T>
Error ParseDecimal(std::string_view s, T& out) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  return Error();
}

}  // namespace

std::string MarshalInstallStatus(int status, Clock::WallTime now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(status) + "_" + std::to_string(secs);
}

Result<DarwinInstallTaskInfo> UnmarshalInstallStatus(std::string_view text) {
  size_t sep = text.find('_');
  if (sep == std::string_view::npos || text.find('_', sep + 1) != std::string_view::npos)
    return Error("install status format error");
  DarwinInstallTaskInfo info;
  if (Error e = ParseDecimal(text.substr(0, sep), info.Status); !e.ok()) return e;
  if (Error e = ParseDecimal(text.substr(sep + 1), info.UpdatedAt); !e.ok()) return e;
  return info;
}

Error InstallTasks::Claim(const std::string& key) {
  MutexLock lock(mu_);
  auto it = tasks_.find(key);
  if (it != tasks_.end()) {
    auto info = UnmarshalInstallStatus(it->second);
    if (info.ok() && info->Status == kInstalling) return Error("package is installing");
  }
  tasks_[key] = MarshalInstallStatus(kInstalling, clock_.Now());
  return Error();
}

void InstallTasks::Finish(const std::string& key, int status) {
  MutexLock lock(mu_);
  tasks_[key] = MarshalInstallStatus(status, clock_.Now());
}

std::optional<std::string> InstallTasks::Get(const std::string& key) {
  MutexLock lock(mu_);
  auto it = tasks_.find(key);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void InstallTasks::Delete(const std::string& key) {
  MutexLock lock(mu_);
  tasks_.erase(key);
}

std::vector<std::string> InstallTasks::CleanExpired(std::chrono::seconds expiry) {
  std::vector<std::string> removed;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto info = UnmarshalInstallStatus(it->second);
    if (info.ok() && info->Status != kInstalling && now - info->UpdatedAt > expiry.count()) {
      removed.push_back(it->first);
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void InstallTasks::SetRaw(const std::string& key, const std::string& text) {
  MutexLock lock(mu_);
  tasks_[key] = text;
}

}  // namespace qv::appmng
