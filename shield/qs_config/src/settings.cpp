/*
 * Turns the settings file into one Settings value shared by the process. CurrentSettings loads it
 * at the first call through LoadSettings, which checks the open file and passes its text to
 * ParseSettings. An error in one line discards the whole file, so settings are never half applied.
 * The mutex covers both the cached value and the flag that says loading was tried.
 */
#include "qs_config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "qs_config/loggers.h"
#include "qv/paths.h"
#include "qv/text.h"

namespace qs_config {
namespace {

std::mutex settings_mu;  // guards current/loaded
Settings current;
bool loaded = false;

qv::Error SetNumber(const std::string& key, const std::string& value, int64_t* out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The number must fill the whole value: "30s" stops at the "s" and is refused, as are 0,
  // negatives and numbers too large for int64_t. *out is written only after this check.
  if (ec != std::errc() || p != value.data() + value.size() || v <= 0) {
    return qv::Error::New("setting " + key + ": not a positive number");
  }
  *out = v;
  return {};
}

}  // namespace

qv::Result<Settings> ParseSettings(const std::string& text) {
  // The file is the shield's own: a key it does not know is a mistake.
  auto lines = qv::ReadKeyValues(text,
                                 {"quarantine_key", "vdb_public_key", "vdb_ca_file", "vdb_update_period_sec",
                                  "vdb_connect_timeout_sec", "parent_check_period_sec", "vdb_stall_timeout_sec",
                                  "text_limit_mb"},
                                 qv::UnknownKeys::kRefuse);
  if (!lines.ok()) return lines.error().Wrap("settings");
  Settings s;
  // Starts from the defaults, so a key that is absent from the text keeps its default value.
  for (const auto& [key, value] : *lines) {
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
      // The cap is tested only when the number parsed, so the first error is the one reported.
      if (err.ok() && s.text_limit_mb > 1024) err = qv::Error::New("setting text_limit_mb: at most 1024");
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
  // Checked on the descriptor, so the file judged is the one read below, even if the path is
  // replaced meanwhile. Mode 0640 & 077 gives 040 and is refused; 0600 gives 0 and passes.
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
  // Held during the load too, so threads that arrive together at first use load the file once.
  std::lock_guard lock(settings_mu);
  if (!loaded) {
    auto s = LoadSettings();
    if (s.ok()) {
      current = *s;
    } else {
      Logger(kDefaultLoggerName)->error("settings not used: {}", s.error().Text());
    }
    // Set after a failure as well: the error is logged once and the defaults stay for the life of
    // the process, unless a test replaces them.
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
