// The channel over pipe descriptors (the only kind there is).
#pragma once

#include <atomic>
#include <vector>

#include "qv/ipc/node.h"

namespace qv::ipc {

class PipeChannel : public Channel {
 public:
  // Takes ownership of every descriptor. The reader and writer are switched
  // to non-blocking (they are this end's own open files); the far ends are
  // left as they are for the child.
  static Result<std::unique_ptr<PipeChannel>> New(int reader, int writer, std::vector<int> remoter);
  ~PipeChannel() override;

  Error Close() override;
  bool IsDisconnected() const override { return false; }
  std::string Name() const override { return "pipe"; }
  Result<size_t> PlatformRead(uint8_t* buf, size_t n) override;
  Result<size_t> PlatformWrite(const uint8_t* buf, size_t n) override;
  Result<size_t> TryWrite(const uint8_t* buf, size_t n) override;
  Result<std::vector<int>> RemoteHandle() const override { return remoter_; }
  void Interrupt() override;

 private:
  PipeChannel(int reader, int writer, std::vector<int> remoter, int wake);
  // Waits until fd is ready for `events` or the channel is interrupted.
  Error WaitReady(int fd, short events);

  int reader_, writer_;
  std::vector<int> remoter_;
  int wake_;  // eventfd: readable once interrupted
  std::atomic<bool> closed_{false};
};

}  // namespace qv::ipc
