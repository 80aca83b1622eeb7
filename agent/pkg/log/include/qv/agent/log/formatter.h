// Layout of one log line: local time (RFC 3339 to the second), the level in
// four capitals, the field values sorted by key, the message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/error.h"

namespace qv::agent::log {

enum class Level { kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// Case-insensitive level name ("warning" is warn). The error text is the
// parser's message.
Result<Level> ParseLevel(std::string_view name);
std::string LevelName(Level level);  // "info", "warning" ...

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string message;
};

struct NestedFormatter {
  std::vector<std::string> FieldsOrder;
  bool HideKeys = true;
  bool ShowFullLevel = false;
  bool TrimMessages = false;

  std::string Format(const Entry& e) const;
};

// RFC 3339 in local time to the second, "Z" for UTC.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace qv::agent::log
