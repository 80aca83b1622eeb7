// The reminder of a detection: the desktop client is started as the console
// user ("sudo -u <user> <client> server=quorvane-zv notice_id=<event id>") so
// that it asks the agent's GUI service for the notice and shows it.
//
// Remind returns once the client has started: a notice window the user
// leaves open never holds up the caller (a scan's result worker). The
// reminder's own task reaps the clients as they end and logs those that
// failed. The client starts with a clean environment, and never as root:
// with root or nobody at the console there is no one to remind.
//
// Locking: mu_ guards open_ (the clients not yet reaped).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/error.h"
#include "qv/mutex.h"
#include "qv/process/process.h"
#include "qv/thread.h"

namespace qv::agent::remind {

inline constexpr const char* kSudo = "/usr/bin/sudo";
inline constexpr const char* kClient = "/Applications/QuorVane.app/Contents/MacOS/QuorVane";

const Error& ErrNoConsoleUser();  // "no console user to remind"
const Error& ErrTooManyOpen();    // "too many reminders open"

struct ReminderOptions {
  // The program that starts the client as another account (a macOS tool:
  // it runs from the tool root) and the client (under the system root).
  std::string sudo = kSudo;
  std::string client = kClient;
  // The console user's account name; default: the owner of <root>/dev/console.
  std::function<Result<std::string>()> console_user = nullptr;
  // Clients open at once; a reminder beyond them is dropped with an error.
  int max_open = 32;
  // How often ended clients are reaped.
  std::chrono::milliseconds reap_period{200};
};

class Reminder {
 public:
  explicit Reminder(ReminderOptions opts = {});
  // Clients still open are left running for the user.
  ~Reminder();
  Reminder(const Reminder&) = delete;
  Reminder& operator=(const Reminder&) = delete;

  // Starts the client for the event; the error says why it did not start.
  Error Remind(const std::string& event_id, const std::string& object_path);
  // Clients started and not reaped yet.
  int Open();

 private:
  struct Started {
    std::string event_id;
    process::Child child;
  };
  void ReapLoop();
  void Reap();

  const ReminderOptions opts_;
  qv::Mutex mu_;
  std::vector<Started> open_ QV_GUARDED_BY(mu_);
  const Context stop_ = Context::Background().Child();
  Thread reaper_;
};

}  // namespace qv::agent::remind
