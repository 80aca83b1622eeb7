/*
 * Parses level names and renders each log entry as one line: local time, bracketed level,
 * bracketed fields, then the message. Format builds on LevelName and Rfc3339Local, which the plain
 * stderr sink also calls. Nothing here keeps state between calls.
 */
#include "qv/agent/log/formatter.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "qv/text.h"

namespace qv::agent::log {

// Accepts both "warn" and "warning", so every name LevelName gives for a listed level parses back
// to that level.
Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, Level> kNames[] = {
      {"panic", Level::kPanic}, {"fatal", Level::kFatal}, {"error", Level::kError},
      {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"info", Level::kInfo},
      {"debug", Level::kDebug}, {"trace", Level::kTrace}};
  for (const auto& [n, l] : kNames) {
    if (lower == n) return l;
  }
  return Error("not a valid logrus Level: \"" + std::string(name) + "\"");
}

std::string LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  // A zero offset becomes Z. Otherwise 28800 seconds gives +08:00 and -12600 gives -03:30; the
  // sign is taken off first so that both divisions work on a positive number.
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string NestedFormatter::Format(const Entry& e) const {
  std::string out = Rfc3339Local(e.time);
  std::string level = LevelName(e.level);
  for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "WARNING" is cut to WARN and "ERROR" to ERRO.
  if (!ShowFullLevel && level.size() > 4) level.resize(4);
  out += " [" + level + "] ";

  auto fields = e.fields;
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto put = [&](const std::pair<std::string, std::string>& f) {
    out += HideKeys ? "[" + f.second + "] " : "[" + f.first + ":" + f.second + "] ";
  };
  // Each listed key takes one field out of the sorted copy, so the loop after this one writes just
  // the remainder, in key order. A listed key the entry lacks is skipped.
  for (const auto& key : FieldsOrder) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (it == fields.end()) continue;
    put(*it);
    fields.erase(it);
  }
  for (const auto& f : fields) put(f);
  out += TrimMessages ? Trim(e.message) : std::string_view(e.message);
  out += '\n';
  return out;
}

}  // namespace qv::agent::log
