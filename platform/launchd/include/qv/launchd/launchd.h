// Our own stand-in for the launchd service facility: a daemon description,
// its property-list file "/Library/LaunchDaemons/<label>.plist" (under the
// system root), the control actions install / uninstall / start / stop /
// restart driving `launchctl` (under the tool root), and the run loop.
//
// Run loop and signals. Run() waits for SIGTERM or SIGINT with sigwait in
// the calling thread. That works only when both signals are blocked in
// every thread of the process, so the caller must call BlockRunSignals()
// as the first statement of main, before any thread is started (threads
// inherit the mask of the thread that creates them):
//
//   int main(int argc, char** argv) {
//     qv::launchd::BlockRunSignals();
//     ... parse flags, init log ...
//     auto svc = qv::launchd::Service::New(body, config);
//     if (action.empty()) (void)(*svc)->Run(); else (void)(*svc)->Control(action);
//   }
//
// Threads started before main (static initialisers) must block the two
// signals themselves; the shared job runner does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::launchd {

struct Config {
  std::string name;               // the launchd label; also names the description file
  std::string display_name;       // the handle's text in error messages
  std::string description;        // not written to the file
  std::string working_directory;  // written as given (the path launchd sees)
  std::string executable;         // empty: the running executable
  std::vector<std::string> arguments;  // after the executable
  bool run_at_load = false;
  bool keep_alive = true;
  bool session_create = false;
};

class Service;

// The service body the facility drives, in the facility's slot order.
class Interface {
 public:
  virtual ~Interface() = default;
  // Never sent by launchd; present for the interface's shape.
  virtual Error Power(Service&, uint32_t /*event*/) { return {}; }
  virtual Error SessionChange(Service&, uint32_t /*event*/, uintptr_t /*data*/) { return {}; }
  // Must not block: Run waits for the signal after it returns.
  virtual Error Start(Service& s) = 0;
  virtual Error Stop(Service& s) = 0;
};

class Service {
 public:
  // Fails only for an empty name.
  static Result<std::unique_ptr<Service>> New(Interface& body, Config config);

  // The display name, else the name.
  std::string String() const;
  const Config& config() const { return config_; }
  // SystemPath("/Library/LaunchDaemons/" + name + ".plist")
  std::string ConfigPath() const;

  // Writes the description file, only when nothing is at its path yet:
  // "Init already exists: <path>". Mode 0644 whatever the umask, owned by
  // root:wheel (0:0) when running as root.
  Error Install();
  // Stop (its failure ignored), then delete the description file.
  Error Uninstall();
  // launchctl load <path> / launchctl unload <path>
  Error Start();
  Error Stop();
  // Stop; on success wait 50 ms, then Start.
  Error Restart();

  // One of "install", "uninstall", "start", "stop", "restart"; anything else
  // fails with "Unknown action <action>". A failure reads
  // "Failed to <action> <String()>: <cause>".
  Error Control(std::string_view action);

  // Calls the body's Start (its error is returned at once), waits for
  // SIGTERM or SIGINT, then returns the body's Stop. See the note above.
  Error Run();

 private:
  Service(Interface& body, Config config) : body_(body), config_(std::move(config)) {}
  Error Launchctl(const char* verb);

  Interface& body_;
  Config config_;
};

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread
// it starts afterwards). Call first in main.
void BlockRunSignals();

// The description file's text: XML property list, keys Label,
// ProgramArguments, WorkingDirectory, SessionCreate, KeepAlive, RunAtLoad,
// Disabled in this order, strings XML-escaped.
std::string RenderPlist(const Config& config, const std::string& executable);
std::string EscapeXml(std::string_view s);

// Runs a program by path with the arguments, no shell, stdin from
// /dev/null, the signal mask cleared. Fails with "\"<name>\" failed: <why>"
// when it cannot start or exits non-zero ("exit status 3"), and with
// "\"<name>\" failed with stderr: <stderr>" when it wrote to its standard
// error.
Error RunTool(const std::string& name, const std::string& path, const std::vector<std::string>& args);

}  // namespace qv::launchd
