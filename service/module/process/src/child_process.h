// The agent as a started program with its parent-end link.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/process/manager.h"

namespace qv::process {

class ProcessDarwin : public ChildProcess {
 public:
  // `stop` cuts grace periods short (the manager is closing); the grace
  // runs on `clock`.
  ProcessDarwin(int type, std::string path, pid_t pid, std::unique_ptr<ipc::Node> node,
                std::chrono::milliseconds grace, Context stop, Clock& clock);
  ~ProcessDarwin() override;

  Error Close(bool kill) override;
  std::string CommandLine() const override { return path_; }
  ipc::Node& IpcNode() override { return *node_; }
  std::string Name() const override;
  int64_t Pid() const override { return pid_; }
  int Type() const override { return type_; }
  bool Exited() override;

 private:
  // Waits up to `limit` for the exit; true when it happened.
  bool WaitExit(std::chrono::milliseconds limit);
  Error Signal(int sig);

  const int type_;
  const std::string path_;
  const pid_t pid_;
  std::unique_ptr<ipc::Node> node_;
  const std::chrono::milliseconds grace_;
  Context stop_;
  Clock& clock_;
  std::mutex mu_;  // guards reaped_: a reaped pid may belong to someone else
  bool reaped_ = false;
};

}  // namespace qv::process
