#include "qv/agent/remind/reminder.h"

#include <sys/wait.h>

#include <cerrno>

#include "qv/agent/log/logger.h"
#include "qv/console/console.h"
#include "qv/paths.h"
#include "qv/process/tools.h"

namespace qv::agent::remind {
namespace {

const log::Logger& Log() { return log::AvLogger(); }

}  // namespace

const Error& ErrNoConsoleUser() {
  static const Error e("no console user to remind");
  return e;
}

const Error& ErrTooManyOpen() {
  static const Error e("too many reminders open");
  return e;
}

Reminder::Reminder(ReminderOptions opts) : opts_(std::move(opts)) {
  reaper_ = Thread("remind reaper", [this] { ReapLoop(); });
}

Reminder::~Reminder() {
  stop_.Cancel();
  reaper_.Join();
  Reap();
  qv::MutexLock lock(mu_);
  for (Started& o : open_) (void)o.child.Release();  // the user's window stays; init reaps it later
  open_.clear();
}

Error Reminder::Remind(const std::string& event_id, const std::string& object_path) {
  Log().Info("REMIND: find evil file: " + object_path + ", id: " + event_id);
  auto user = opts_.console_user ? opts_.console_user() : console::Owner();
  if (!user.ok()) {
    Log().WithError(user.error()).Warn("get current user failed when remind");
    return user.error();
  }
  // Never start the client as root, nor for nobody.
  if (user->empty() || *user == "root") {
    Log().Warn("no console user to remind, id: " + event_id);
    return ErrNoConsoleUser();
  }
  qv::MutexLock lock(mu_);
  if (static_cast<int>(open_.size()) >= opts_.max_open) {
    Log().WithError(ErrTooManyOpen()).Error("remind failed, id:" + event_id);
    return ErrTooManyOpen();
  }
  process::Command c;
  c.program = process::ResolveProgram(opts_.sudo);
  c.args = {"-u", *user, SystemPath(opts_.client), "server=quorvane-zv", "notice_id=" + event_id};
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};  // nothing of the agent's
  c.out = process::Output::kDiscard;
  c.err = process::Output::kDiscard;
  auto child = process::Start(c);
  if (!child.ok()) {
    Log().WithError(child.error()).Error("remind failed, id:" + event_id);
    return child.error();
  }
  open_.push_back(Started{event_id, std::move(*child)});
  return {};
}

int Reminder::Open() {
  qv::MutexLock lock(mu_);
  return static_cast<int>(open_.size());
}

void Reminder::ReapLoop() {
  while (!stop_.WaitFor(opts_.reap_period)) Reap();
}

void Reminder::Reap() {
  qv::MutexLock lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    int status = 0;
    pid_t r = ::waitpid(it->child.Pid(), &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++it;
      continue;
    }
    (void)it->child.Release();  // reaped here (or gone): the Child must not wait again
    if (r > 0) {
      if (Error err = process::ExitError(status); !err.ok())
        Log().WithError(err).Error("remind failed, id:" + it->event_id);
    }
    it = open_.erase(it);
  }
}

}  // namespace qv::agent::remind
