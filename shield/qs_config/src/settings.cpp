#include "qs_config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "qs_config/loggers.h"
#include "qv/paths.h"

namespace qs_config {
namespace {

std::mutex settings_mu;  // guards current/loaded
Settings current;
bool loaded = false;

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

qv::Error SetNumber(const std::string& key, const std::string& value, int64_t* out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || p != value.data() + value.size() || v <= 0) {
    return qv::Error::New("setting " + key + ": not a positive number");
  }
  *out = v;
  return {};
}

}  // namespace

qv::Result<Settings> ParseSettings(const std::string& text) {
  Settings s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return qv::Error::New("settings: line without '='");
    std::string key = Trim(std::string_view(line).substr(0, eq)), value = Trim(std::string_view(line).substr(eq + 1));
    qv::Error err;
    if (key == "quarantine_key") {
      if (value.empty()) err = qv::Error::New("setting quarantine_key: empty");
      s.quarantine_key = value;
    } else if (key == "vdb_public_key") {
      s.vdb_public_key = value;
    } else if (key == "vdb_ca_file") {
      s.vdb_ca_file = value;
    } else if (key == "vdb_update_period_sec") {
      err = SetNumber(key, value, &s.vdb_update_period_sec);
    } else if (key == "vdb_connect_timeout_sec") {
      err = SetNumber(key, value, &s.vdb_connect_timeout_sec);
    } else if (key == "parent_check_period_sec") {
      err = SetNumber(key, value, &s.parent_check_period_sec);
    } else if (key == "vdb_stall_timeout_sec") {
      err = SetNumber(key, value, &s.vdb_stall_timeout_sec);
    } else if (key == "text_limit_mb") {
      err = SetNumber(key, value, &s.text_limit_mb);
      if (err.ok() && s.text_limit_mb > 1024) err = qv::Error::New("setting text_limit_mb: at most 1024");
    } else {
      err = qv::Error::New("settings: unknown key " + key);
    }
    if (!err.ok()) return err;
  }
  return s;
}

qv::Result<Settings> LoadSettings(const std::string& path_in) {
  std::string path = path_in.empty() ? qv::SystemPath(kSettingsPath) : path_in;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Settings{};
    return qv::ErrnoError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return qv::Error::New(path + " must be a file of the service's user that no one else can read or write");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 65536) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto s = ParseSettings(text);
  if (!s.ok()) return s.error().Wrap(path);
  return s;
}

Settings CurrentSettings() {
  std::lock_guard lock(settings_mu);
  if (!loaded) {
    auto s = LoadSettings();
    if (s.ok()) {
      current = *s;
    } else {
      Logger(kDefaultLoggerName)->error("settings not used: {}", s.error().Text());
    }
    loaded = true;
  }
  return current;
}

void SetSettingsForTest(const Settings& s) {
  std::lock_guard lock(settings_mu);
  current = s;
  loaded = true;
}

}  // namespace qs_config
