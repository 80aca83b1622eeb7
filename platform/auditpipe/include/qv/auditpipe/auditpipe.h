// The audit pipe device and its preselection controls. This machine has no
// audit pipe: the layer opens the configured path (a FIFO stands in for the
// device) and records the preselection steps, which tests can read and make
// fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::auditpipe {

inline constexpr const char* kDefaultPipePath = "/dev/auditpipe";
// The pipe selects records by its own masks, not the system-wide settings.
inline constexpr int kPreselectModeLocal = 2;

// The pipe path before the system root is applied; empty restores the default.
void SetPipePath(std::string path);
std::string PipePath();

// An open pipe. A FIFO also gets a write handle of our own, so that it never
// reports end of input between writers, as the device never does.
class Pipe {
 public:
  Pipe(int fd, int keeper) : fd_(fd), keeper_(keeper) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  // Non-blocking read descriptor.
  int fd() const { return fd_; }

 private:
  int fd_;
  int keeper_;
};

// Opens the pipe read-only. Error text: "open <path>: <reason>".
Result<std::unique_ptr<Pipe>> OpenPipe();

enum class PreselectStep { kMode = 1, kFlags = 2, kNaFlags = 3 };

// A class set pair as the pipe interface takes it.
struct ClassMask {
  uint32_t success = 0;
  uint32_t failure = 0;
  bool operator==(const ClassMask&) const = default;
};

struct StepRecord {
  PreselectStep step;
  int fd;
  int mode;        // for kMode
  ClassMask mask;  // for kFlags and kNaFlags
};

// The three preselection requests in order, stopping at the first failure.
// Result: 0 when all succeed, 2, 5 or 6 for a failed mode, attributable or
// non-attributable step. Failed events are not selected (failure half 0):
// a failed access moved no data.
int RefreshAuditCfg(int fd, uint32_t flags, uint32_t naflags);

// Test controls: the steps tried so far (the latest kKeptSteps of them, so
// the record does not grow for the life of the process), and a step to
// fail from now on.
inline constexpr size_t kKeptSteps = 256;
std::vector<StepRecord> RecordedSteps();
void ClearRecordedSteps();
void FailStep(std::optional<PreselectStep> step);

}  // namespace qv::auditpipe
