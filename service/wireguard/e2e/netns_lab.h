// A two-namespace lab for tests against real peers: namespaces "a" and "b"
// joined by a veth pair (192.168.77.1 and .2), with helpers to run and spawn
// commands inside them. Everything is removed by the destructor.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv/process/process.h"

namespace qv::wireguard::e2e {

struct RunResult {
  int status = -1;
  std::string out;
};

// sh -c cmd, stdout and stderr together, with a time limit.
RunResult Run(const std::string& cmd, int timeoutSeconds = 30);

// A process in its own process group; killed (group) on destruction.
class Spawned {
 public:
  Spawned() = default;
  explicit Spawned(const std::string& cmd);
  Spawned(Spawned&&) noexcept = default;
  Spawned& operator=(Spawned&&) noexcept = default;
  ~Spawned();
  // Waits for a line of stdout that starts with prefix; returns it, or ""
  // when the limit passes or the output ends first.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds limit);
  // All stdout read so far (reads what is ready without waiting).
  const std::string& Output();
  void Stop(int sig = SIGTERM);
  pid_t pid() const { return child_.Pid(); }

 private:
  void Pump(int waitMs);
  process::Child child_;
  std::string out_;
  bool ended_ = false;  // the output reached its end
};

bool HaveTool(const std::string& name);
// Why the lab cannot run here, or "" when it can.
std::string LabUnavailable(const std::vector<std::string>& tools);

// Removes what labs of test processes that are gone left behind (killed by
// a time limit, their destructors never ran): namespaces and temporary
// folders named after a dead pid, and sockets under /run/wireguard that
// nobody listens on. Every Lab runs it first.
void SweepLeftovers();

// Names carry the owning test's pid, so the sweep can tell a leftover from a
// running neighbour's lab.
class Lab {
 public:
  Lab();
  ~Lab();
  bool ok() const { return ok_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  std::string InA(const std::string& cmd) const { return "ip netns exec " + a_ + " " + cmd; }
  std::string InB(const std::string& cmd) const { return "ip netns exec " + b_ + " " + cmd; }
  // A short name unique to this process, for interfaces and files.
  std::string Unique(const std::string& stem) const;
  std::string dir() const { return dir_; }

 private:
  bool ok_ = false;
  std::string a_, b_, dir_;
};

// 64 hex digits of a base64 WireGuard key.
std::string KeyHex(const std::string& base64);

struct KeyPair {
  std::string priv, pub;  // base64
};
KeyPair GenKey();

}  // namespace qv::wireguard::e2e
