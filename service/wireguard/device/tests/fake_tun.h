// An in-memory TUN device for tests of the protocol device: packets the
// test injects are read by the device, packets the device writes are kept.
#pragma once

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <mutex>
#include <vector>

#include "qv/wireguard/tun.h"

namespace qv::wireguard::testing {

class FakeTun : public tun::TUNDevice {
 public:
  explicit FakeTun(int mtu = 1420) : mtu_(mtu), events_(10) {}
  ~FakeTun() override {
    if (ready_ >= 0) ::close(ready_);
  }

  Error Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return Error("invalid argument");
      closed_ = true;
      Signal();
    }
    cv_.notify_all();
    events_.Close();
    return {};
  }
  BoundedQueue<int>& Events() override { return events_; }
  int File() const override { return -1; }
  Result<int> MTU() override {
    std::lock_guard l(mu_);
    if (mtuError_) return Error("failed to get MTU on utun9");
    return mtu_;
  }
  Result<std::string> Name() override { return std::string("utun9"); }

  Result<size_t> Read(uint8_t* buf, size_t size, size_t offset) override {
    uint8_t* bufs[1] = {buf};
    size_t sizes[1] = {0};
    auto n = ReadBatch(bufs, size, offset, sizes);
    if (!n.ok()) return n.error();
    return sizes[0];
  }

  // As the Linux device: waits for the first packet, takes those queued
  // behind it.
  Result<size_t> ReadBatch(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                           std::span<size_t> sizes) override {
    for (;;) {
      auto n = TryReadBatchPartial(bufs, size, offset, sizes, {});
      if (!n.ok() || *n > 0) return n;
      if (auto w = WaitReadable(std::chrono::seconds(1)); !w.ok()) return w.error();
    }
  }

  Result<size_t> TryReadBatchPartial(std::span<uint8_t* const> bufs, size_t size, size_t offset,
                                     std::span<size_t> sizes, std::span<tun::PartialChecksum> partial) override {
    std::lock_guard l(mu_);
    if (readError_) {
      readError_ = false;
      Signal();
      return Error("read failed");
    }
    if (closed_) return Error("file already closed");
    size_t n = 0;
    for (; n < bufs.size() && !in_.empty(); ++n) {
      auto p = std::move(in_.front());
      in_.pop_front();
      sizes[n] = std::min(p.size(), size - offset);
      std::memcpy(bufs[n] + offset, p.data(), sizes[n]);
      if (n < partial.size()) partial[n] = {};
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      readBy_.emplace_back(name);
    }
    quiet_ = std::min(quiet_, in_.size());
    Signal();
    return n;
  }

  // Readable while a packet waits that wakes a reader.
  std::array<int, 2> ReadableFds() override { return {ready_, -1}; }

  Result<bool> WaitReadable(std::chrono::milliseconds limit) override {
    std::unique_lock l(mu_);
    bool woken = cv_.wait_for(l, limit, [&] { return closed_ || readError_ || in_.size() > quiet_; });
    if (closed_) return Error("file already closed");
    return woken;
  }

  Result<size_t> Write(uint8_t* buf, size_t len, size_t offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !holdWrites_; });
    if (closed_) return Error("file already closed");
    Keep(buf + offset, len);
    cv_.notify_all();
    return len + tun::kHeaderSize;
  }

  bool TryWrite(const tun::OutPacket& p, Error& err) override {
    {
      std::lock_guard l(mu_);
      if (holdWrites_) return false;
      if (closed_) {
        err = Error("file already closed");
        return true;
      }
      Keep(p.buf + p.offset, p.len);
    }
    cv_.notify_all();
    return true;
  }

  // Each packet written is answered at once, within the write, as the
  // kernel answers a ping: the answer is queued to be read. With `quietly`,
  // a waiting reader is not woken for it (as if its wake-up were slow): a
  // waiting reader still finds it after the second its wait takes at most.
  using Answer = std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>&)>;
  void AnswerWrites(Answer answer, bool quietly) {
    std::lock_guard l(mu_);
    answer_ = std::move(answer);
    quietAnswers_ = quietly;
  }
  // The name of the thread that read each packet, in order.
  std::vector<std::string> ReadBy() {
    std::lock_guard l(mu_);
    return readBy_;
  }

  // --- test side ---
  void Inject(std::vector<uint8_t> packet) {
    {
      std::lock_guard l(mu_);
      in_.push_back(std::move(packet));
      Signal();
    }
    cv_.notify_all();
  }
  // Queued at once: the reader takes them in one batch.
  void InjectAll(std::vector<std::vector<uint8_t>> packets) {
    {
      std::lock_guard l(mu_);
      for (auto& p : packets) in_.push_back(std::move(p));
      Signal();
    }
    cv_.notify_all();
  }
  void FailNextRead() {
    {
      std::lock_guard l(mu_);
      readError_ = true;
      Signal();
    }
    cv_.notify_all();
  }
  void SetMTU(int mtu, bool fail = false) {
    std::lock_guard l(mu_);
    mtu_ = mtu;
    mtuError_ = fail;
  }
  // While held, writers wait (a slow interface).
  void HoldWrites(bool hold) {
    {
      std::lock_guard l(mu_);
      holdWrites_ = hold;
    }
    cv_.notify_all();
  }
  void Event(int bits) { events_.Offer(bits); }
  // Waits (bounded) until at least n packets were written; returns them all.
  std::vector<std::vector<uint8_t>> Written(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return out_.size() >= n; });
    return {out_.begin(), out_.end()};
  }

 private:
  // Keeps ready_ readable exactly while a reader would be woken; mu_ held.
  void Signal() {
    bool want = closed_ || readError_ || in_.size() > quiet_;
    if (want == readySet_ || ready_ < 0) return;
    uint64_t v = 1;
    if (want) {
      (void)!::write(ready_, &v, sizeof v);
    } else {
      (void)!::read(ready_, &v, sizeof v);
    }
    readySet_ = want;
  }

  void Keep(const uint8_t* p, size_t len) {
    out_.emplace_back(p, p + len);
    if (!answer_) return;
    auto reply = answer_(out_.back());
    if (!reply) return;
    in_.push_back(std::move(*reply));
    if (quietAnswers_) ++quiet_;
    Signal();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  bool quietAnswers_ = false;
  size_t quiet_ = 0;  // packets at the back of in_ that wake no reader
  int ready_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool readySet_ = false;
  std::vector<std::string> readBy_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> out_;
  int mtu_;
  bool mtuError_ = false;
  bool readError_ = false;
  bool holdWrites_ = false;
  bool closed_ = false;
  BoundedQueue<int> events_;
};

}  // namespace qv::wireguard::testing
