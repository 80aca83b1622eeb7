// Reads of network and user-space file systems (NFS, SMB, FUSE, ...) can
// stop for ever when the server stops answering, and a reader stuck in such
// a read cannot even be killed until the server answers. A document there is
// first copied into memory by a child process; a copy that stops making
// progress is abandoned (the child is killed and reaped once the file system
// lets it go), and the library parses the memory copy, which never hangs.
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/mutex.h"

namespace edlp {

// True for file systems whose reads wait on a server.
bool MayHang(const struct statfs& fs);

struct SnapshotLimits {
  std::chrono::milliseconds stall{10000};  // no new byte for this long: abandoned
  uint64_t max_bytes = uint64_t{512} << 20;  // larger documents are refused
  size_t max_stuck = 8;  // copies still stuck in a read; past it, no new copy starts
};

// Children stuck in a read, kept until they can be reaped.
class StuckCopies {
 public:
  StuckCopies() = default;
  ~StuckCopies();
  StuckCopies(const StuckCopies&) = delete;
  StuckCopies& operator=(const StuckCopies&) = delete;

  void Add(pid_t pid);
  // Reaps those that have ended; how many are still stuck.
  size_t Reap();

 private:
  qv::Mutex mu_;  // guards pids_
  std::vector<pid_t> pids_ QV_GUARDED_BY(mu_);
};

// The outcome of a copy: a memory file holding the whole document, or why not.
struct Snapshot {
  int fd = -1;        // owned by the caller
  std::string error;  // set when fd is -1
};

// Copies the document open on `fd` into a memory file within the limits.
Snapshot CopyToMemory(int fd, const SnapshotLimits& limits, StuckCopies& stuck);

}  // namespace edlp
