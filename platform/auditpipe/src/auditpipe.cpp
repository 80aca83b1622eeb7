/*
 * Opens the audit pipe under the system root and plays through its preselection requests without
 * sending them to a device. One process-wide State, guarded by its mutex, holds the path, the
 * recorded steps and the step set to fail, which is how callers steer and observe RefreshAuditCfg.
 */
#include "qv/auditpipe/auditpipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "qv/paths.h"

namespace qv::auditpipe {
namespace {

struct State {
  std::mutex mu;
  std::string path = kDefaultPipePath;
  std::deque<StepRecord> steps;  // the latest kKeptSteps only
  std::optional<PreselectStep> fail;
};

State& S() {
  static State s;
  return s;
}

// Tries one request: records it and answers whether it went through.
bool Request(StepRecord r) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.steps.push_back(r);
  if (s.steps.size() > kKeptSteps) s.steps.pop_front();  // a long-lived process keeps no growing record
  // An empty fail equals no step. The request is already recorded, so a step that fails shows up
  // in the record too. F_GETFD changes nothing and fails only on a descriptor that is not open.
  if (s.fail == r.step) return false;
  return ::fcntl(r.fd, F_GETFD) >= 0;
}

std::string Reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

}  // namespace

Pipe::~Pipe() {
  if (keeper_ >= 0) ::close(keeper_);
  if (fd_ >= 0) ::close(fd_);
}

void SetPipePath(std::string path) {
  std::lock_guard lock(S().mu);
  S().path = path.empty() ? kDefaultPipePath : std::move(path);
}

std::string PipePath() {
  std::lock_guard lock(S().mu);
  return S().path;
}

Result<std::unique_ptr<Pipe>> OpenPipe() {
  const std::string path = SystemPath(PipePath());
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + Reason(errno), errno);
  int keeper = -1;
  struct stat st {};
  // The read end has to be open first: a non-blocking open for writing fails with ENXIO on a FIFO
  // that has no reader. Without a keeper the pipe is still returned.
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) keeper = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return std::make_unique<Pipe>(fd, keeper);
}

int RefreshAuditCfg(int fd, uint32_t flags, uint32_t naflags) {
  if (!Request({PreselectStep::kMode, fd, kPreselectModeLocal, {}})) return 2;
  if (!Request({PreselectStep::kFlags, fd, 0, {flags, 0}})) return 5;
  if (!Request({PreselectStep::kNaFlags, fd, 0, {naflags, 0}})) return 6;
  return 0;
}

std::vector<StepRecord> RecordedSteps() {
  std::lock_guard lock(S().mu);
  return std::vector<StepRecord>(S().steps.begin(), S().steps.end());
}

void ClearRecordedSteps() {
  std::lock_guard lock(S().mu);
  S().steps.clear();
}

void FailStep(std::optional<PreselectStep> step) {
  std::lock_guard lock(S().mu);
  S().fail = step;
}

}  // namespace qv::auditpipe
