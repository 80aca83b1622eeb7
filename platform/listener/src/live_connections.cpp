/*
 * The list may hold closed connections until it reaches the cap; Add then sweeps, and refuses if
 * that many sockets are still live.
 */
#include "qv/listener/live_connections.h"

#include <sys/stat.h>

#include <algorithm>

namespace qv::listener {

bool LiveConnections::Add(int fd) {
  // On false the descriptor stays open and is still the caller's to close.
  if (static_cast<int>(entries_.size()) >= cap_ && Sweep() >= cap_) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A reused descriptor number replaces its stale entry.
  std::erase_if(entries_, [fd](const auto& e) { return e.first == fd; });
  entries_.emplace_back(fd, st.st_ino);
  return true;
}

int LiveConnections::Sweep() {
  std::erase_if(entries_, [](const auto& e) {
    struct stat st {};
    return ::fstat(e.first, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != e.second;
  });
  return static_cast<int>(entries_.size());
}

}  // namespace qv::listener
