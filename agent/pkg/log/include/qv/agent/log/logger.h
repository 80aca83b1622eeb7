// The agent's log: one root logger with a level, written through module
// loggers that preset the "module" field. Before Init the root writes to
// standard error; Init moves it onto the rotating zv.log.
//
// Locking: the root's sink mutex guards the sink and serialises whole lines;
// the level is an atomic and may be changed by any thread at any time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/agent/log/formatter.h"
#include "qv/error.h"

namespace qv::agent::log {

// Where finished lines go. Write is called with the sink mutex held.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry) = 0;
};

// Settings of Init.
struct Cfg {
  std::string Path;
  std::string Level;
  log::Level parsed = Level::kInfo;

  // Fills in the default level and parses it.
  Error Validate();
};

const Error& ErrInvalidCfg();

// Replaces the root's sink with the rotating file at cfg.Path and sets the
// level. On an invalid level nothing changes.
Error Init(Cfg cfg);

// Root level, read and written atomically.
void SetLevel(Level level);
Level GetLevel();

// Replaces the root's sink (tests; nullptr restores standard error).
void SetSink(std::shared_ptr<Sink> sink);

// A logger with preset fields. Cheap to copy; every line goes through the
// root as it is at the time of writing.
class Logger {
 public:
  explicit Logger(std::string module);

  Logger WithField(std::string key, std::string value) const;
  Logger WithError(const qv::Error& err) const;

  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Log(Level level, std::string_view msg) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The fourteen module loggers.
const Logger& DefaultLogger();
const Logger& JobManagerLogger();
const Logger& GoRoutineLogger();
const Logger& ApiLogger();
const Logger& IpcLogger();
const Logger& KvLogger();
const Logger& BsmLogger();
const Logger& ShieldLogger();
const Logger& GuiLogger();
const Logger& WatermarkLogger();
const Logger& DlpLogger();
const Logger& AvLogger();
const Logger& ForensicsLogger();
const Logger& DevTokenLogger();

}  // namespace qv::agent::log
