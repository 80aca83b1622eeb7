/*
 * Holds the process-wide log level and sink, and the loggers that feed them. A Logger carries only
 * its fields; Log checks the shared level, builds an Entry and passes it to the current sink under
 * one mutex. Until Init or SetSink installs another sink, lines go to standard error.
 */
#include "qv/agent/log/logger.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "qv/agent/log/rotating_writer.h"

namespace qv::agent::log {

namespace {

// Standard error in the plain key=value form used before Init.
class StderrSink : public Sink {
 public:
  void Write(const Entry& e) override {
    std::string line = "time=\"" + Rfc3339Local(e.time) + "\" level=" + LevelName(e.level) + " msg=\"" + e.message + "\"";
    for (const auto& [k, v] : e.fields) line += " " + k + "=\"" + v + "\"";
    line += '\n';
    (void)!::write(2, line.data(), line.size());  // nowhere to report a failed stderr write
  }
};

class FileSink : public Sink {
 public:
  explicit FileSink(std::string path) : writer_(std::move(path)) {}
  void Write(const Entry& e) override {
    // A failed write loses the line; logging goes on.
    (void)writer_.Write(formatter_.Format(e));
  }

 private:
  RotatingWriter writer_;
  NestedFormatter formatter_;
};

struct Root {
  std::atomic<Level> level{Level::kInfo};
  std::mutex mu;  // guards sink and serialises lines
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
};

Root& TheRoot() {
  static Root* root = new Root;  // outlives every thread that may still log
  return *root;
}

}  // namespace

const Error& ErrInvalidCfg() {
  static const Error e("invalid configuration");
  return e;
}

// Fills in an empty Level and sets parsed, so it has to succeed before parsed is used. The parse
// failure is wrapped around ErrInvalidCfg, which callers can still match with Is.
Error Cfg::Validate() {
  if (Level.empty()) Level = "INFO";
  auto lv = ParseLevel(Level);
  if (!lv.ok()) return ErrInvalidCfg().Wrap(lv.error().Text());
  parsed = *lv;
  return {};
}

// Validation comes first, so a bad level leaves both the old sink and the old level in place. The
// log file is not opened here: RotatingWriter opens it on the first write, so a path that cannot
// be opened does not make Init fail.
Error Init(Cfg cfg) {
  Error err = cfg.Validate();
  if (!err.ok()) return err.Wrap("failed to init log package");
  auto sink = std::make_shared<FileSink>(cfg.Path);
  auto& root = TheRoot();
  {
    std::lock_guard lock(root.mu);
    root.sink = sink;
  }
  root.level.store(cfg.parsed);
  return {};
}

void SetLevel(Level level) { TheRoot().level.store(level); }
Level GetLevel() { return TheRoot().level.load(); }

void SetSink(std::shared_ptr<Sink> sink) {
  auto& root = TheRoot();
  std::lock_guard lock(root.mu);
  // Null does not turn logging off; it brings back the stderr sink.
  root.sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

Logger::Logger(std::string module) { fields_.emplace_back("module", std::move(module)); }

// Works on a copy, so the shared module loggers keep their own fields. An existing key has its
// value replaced in place, which keeps keys set this way unique.
Logger Logger::WithField(std::string key, std::string value) const {
  Logger l = *this;
  for (auto& f : l.fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return l;
    }
  }
  l.fields_.emplace_back(std::move(key), std::move(value));
  return l;
}

Logger Logger::WithError(const qv::Error& err) const { return WithField("error", err.Text()); }

void Logger::Log(Level level, std::string_view msg) const {
  auto& root = TheRoot();
  // A larger level value means a more detailed message: with the root at kInfo, kDebug is dropped
  // before an Entry is built.
  if (static_cast<int>(level) > static_cast<int>(root.level.load())) return;
  Entry e{std::chrono::system_clock::now(), level, fields_, std::string(msg)};
  // The lock is held while the sink writes, so a sink that logs from its own Write would block on
  // this mutex.
  std::lock_guard lock(root.mu);
  root.sink->Write(e);
}

// Each logger is built on the first call of its function and then shared by all callers.
#define QV_MODULE_LOGGER(fn, name) \
  const Logger& fn() {             \
    static const Logger l(name);   \
    return l;                      \
  }
QV_MODULE_LOGGER(DefaultLogger, "DEFAULT")
QV_MODULE_LOGGER(JobManagerLogger, "JOB_MANAGER")
QV_MODULE_LOGGER(GoRoutineLogger, "GO_ROUTINE")
QV_MODULE_LOGGER(ApiLogger, "API")
QV_MODULE_LOGGER(IpcLogger, "IPC")
QV_MODULE_LOGGER(KvLogger, "KV")
QV_MODULE_LOGGER(BsmLogger, "BSM")
QV_MODULE_LOGGER(ShieldLogger, "SHIELD")
QV_MODULE_LOGGER(GuiLogger, "GUI")
QV_MODULE_LOGGER(WatermarkLogger, "WATERMARK")
QV_MODULE_LOGGER(DlpLogger, "DLP")
QV_MODULE_LOGGER(AvLogger, "AV")
QV_MODULE_LOGGER(ForensicsLogger, "FORENSICS")
QV_MODULE_LOGGER(DevTokenLogger, "DEVICE_TOKEN")
#undef QV_MODULE_LOGGER

}  // namespace qv::agent::log
