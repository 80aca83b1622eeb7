// The connections handed to gRPC, counted by the accept loop. gRPC closes a
// connection without telling us, so each entry keeps its socket's inode: an
// entry whose descriptor is closed, or now names another file, is gone.
// Used by the accept loop's thread only (the service's front door and the
// scanning service's socket).
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace qv::listener {

class LiveConnections {
 public:
  explicit LiveConnections(int cap) : cap_(cap) {}

  // Records `fd` when fewer than the cap are live; false otherwise.
  bool Add(int fd);
  // Live entries after dropping the closed ones.
  int Sweep();

 private:
  int cap_;
  std::vector<std::pair<int, ino_t>> entries_;
};

}  // namespace qv::listener
