/*
 * Builds the service's loggers and hands them out by name. Start-up calls InitLoggers, which puts
 * one sink behind three registered loggers at one level; Logger then finds them in spdlog's
 * registry and needs no state of its own beyond a fallback. The sinks are the thread-safe kind,
 * since the loggers share one.
 */
#include "qs_config/loggers.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>

namespace qs_config {

spdlog::level::level_enum ParseLogLevel(std::string_view name) {
  struct Name {
    std::string_view upper, lower;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"TRACE", "trace", spdlog::level::trace},       {"DEBUG", "debug", spdlog::level::debug},
      {"INFO", "info", spdlog::level::info},          {"WARN", "warn", spdlog::level::warn},
      {"WARNING", "warning", spdlog::level::warn},    {"ERROR", "error", spdlog::level::err},
      {"CRITICAL", "critical", spdlog::level::critical}, {"PANIC", "panic", spdlog::level::critical},
      {"FATAL", "fatal", spdlog::level::critical},    {"OFF", "off", spdlog::level::off},
  };
  for (const auto& n : kNames) {
    if (name == n.upper || name == n.lower) return n.level;
  }
  return spdlog::level::info;
}

qv::Error InitLoggers(const std::string& log_file, const std::string& log_level) {
  auto level = ParseLogLevel(log_level);
  spdlog::sink_ptr sink;
  try {
    if (!log_file.empty()) {
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file, kLogFileMaxBytes, kLogFileBackups, false);
    } else {
      spdlog::info("logfile is empty, use stdout");
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    }
    for (const char* name : {kDefaultLoggerName, kAvLoggerName, kEdlpLoggerName}) {
      // Registering a name twice throws, so the old logger goes first and InitLoggers can run
      // again.
      spdlog::drop(name);
      auto logger = std::make_shared<spdlog::logger>(name, sink);
      logger->set_level(level);
      spdlog::register_logger(logger);
    }
  } catch (const spdlog::spdlog_ex& e) {
    return qv::Error::New(std::string("cannot open log: ") + e.what());
  }
  // Set after registration has succeeded; a failed start returns above and leaves the flush timer
  // as it was.
  spdlog::flush_every(std::chrono::seconds(3));
  return {};
}

std::string LoggedPath(std::string_view path) {
  if (path.size() <= kLoggedPathMax) return std::string(path);
  const size_t half = kLoggedPathMax / 2;
  // A path of 600 bytes becomes its first 256, "...(600 bytes)..." and its last 256.
  return std::string(path.substr(0, half)) + "...(" + std::to_string(path.size()) + " bytes)..." +
         std::string(path.substr(path.size() - half));
}

std::shared_ptr<spdlog::logger> Logger(const char* name) {
  if (auto l = spdlog::get(name)) return l;
  // Made once and never registered, so a later InitLoggers is seen by the next call.
  static auto null_logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
  return null_logger;
}

}  // namespace qs_config
