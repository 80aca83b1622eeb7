#include "objc_bridge/running_apps.h"

#include <dirent.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace objc_bridge {
namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;

std::string ReadText(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  if (!in) return out;
  out.resize(limit);
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string DictString(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return "";
  char* val = nullptr;
  plist_get_string_val(item, &val);
  std::string out = val ? val : "";
  free(val);
  return out;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Seconds since the epoch at which process `pid` started; -1 when unknown.
long long StartTime(const std::string& pid, long long boot_time) {
  std::string stat = ReadText("/proc/" + pid + "/stat", 4096);
  size_t close = stat.rfind(')');  // the command name may hold spaces and ')'
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); starttime is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return -1;
  }
  long long start = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (ec != std::errc() || end != field.data() + field.size()) return -1;
  long ticks = ::sysconf(_SC_CLK_TCK);
  return boot_time + start / (ticks > 0 ? ticks : 100);
}

long long BootTime() {
  std::istringstream in(ReadText("/proc/stat", 1 << 16));
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
  }
  return 0;
}

std::optional<OsxApp> AppOfProcess(const std::string& pid, long long boot_time) {
  std::string exe = ReadLink("/proc/" + pid + "/exe");
  if (exe.empty()) return std::nullopt;  // kernel threads, or gone meanwhile
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  OsxApp app;
  app.SetExecutableUrl(FileUrl(exe, false));
  std::string comm = ReadText("/proc/" + pid + "/comm", 256);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  app.SetLocalizedName(comm);
  if (auto bundle = EnclosingBundle(exe)) {
    app.SetBundleIdentifier(bundle->identifier);
    app.SetBundleUrl(FileUrl(bundle->path, true));
    if (!bundle->name.empty()) app.SetLocalizedName(bundle->name);
  }
  long long start = StartTime(pid, boot_time);
  if (start >= 0) app.SetLaunchDate(FormatLocalTime(start));
  return app;
}

}  // namespace

std::string FileUrl(const std::string& path, bool is_folder) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (is_folder && (out.empty() || out.back() != '/')) out.push_back('/');
  return out;
}

std::string FormatLocalTime(long long unix_seconds) {
  ::tzset();  // follow TZ as it is now
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<BundleInfo> EnclosingBundle(const std::string& executable) {
  std::string dir = executable;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    dir.resize(slash);
    if (!dir.ends_with(".app")) continue;
    auto info = ParseInfoPlist(ReadText(dir + "/Contents/Info.plist", kMaxPlistBytes));
    if (!info) continue;
    info->path = dir;
    return info;
  }
}

std::optional<BundleInfo> ParseInfoPlist(std::string_view text) {
  if (text.empty() || text.size() > kMaxPlistBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  BundleInfo info;
  info.identifier = DictString(root, "CFBundleIdentifier");
  info.name = DictString(root, "CFBundleDisplayName");
  if (info.name.empty()) info.name = DictString(root, "CFBundleName");
  return info;
}

std::optional<OsxApp> ActivatedApp() { return std::nullopt; }

std::vector<OsxApp> RunningApps() {
  std::vector<long> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(pid);
    }
    ::closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  long long boot = BootTime();
  std::vector<OsxApp> apps;
  for (long pid : pids) {
    if (auto app = AppOfProcess(std::to_string(pid), boot)) apps.push_back(std::move(*app));
  }
  return apps;
}

std::string FindBundlePathWithIdentifier(const std::string& identifier) {
  auto bundle = EnclosingBundle(ReadLink("/proc/self/exe"));
  if (!bundle || bundle->identifier != identifier) return "";
  return bundle->path;
}

}  // namespace objc_bridge
