// The scanning service's three loggers, made once at start-up on one sink
// and looked up by name in spdlog's registry by every unit that logs.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qs_config {

inline constexpr const char* kDefaultLoggerName = "SHIELD";  // start-up, server, handlers
inline constexpr const char* kAvLoggerName = "AV";           // engine, updates, quarantine
inline constexpr const char* kEdlpLoggerName = "EDLP";       // document text

inline constexpr size_t kLogFileMaxBytes = 10 * 1024 * 1024;
inline constexpr size_t kLogFileBackups = 5;

// Exact all-capital or all-small names; anything else is info.
spdlog::level::level_enum ParseLogLevel(std::string_view name);

// One rotating file sink on `log_file`, or the colour console on standard
// output when it is empty; the three loggers on it; a flush every 3 s.
qv::Error InitLoggers(const std::string& log_file, const std::string& log_level);

// A path as the log shows it: a caller chooses paths, so a long one keeps its
// head and tail and says how long it was (the log never holds one whole when it
// is longer than kLoggedPathMax bytes).
inline constexpr size_t kLoggedPathMax = 512;
std::string LoggedPath(std::string_view path);

// The registered logger, or a null sink when start-up has not made it
// (library code used by tests and tools).
std::shared_ptr<spdlog::logger> Logger(const char* name);

}  // namespace qs_config
