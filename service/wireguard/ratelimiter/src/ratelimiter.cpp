/*
 * Decides per source address whether a message may pass, using a bucket whose tokens are
 * nanoseconds of credit. Allow looks an address up under the shared table lock, takes the
 * exclusive lock only to insert one, and settles a known address under that entry's own lock. The
 * insertion that leaves exactly one address wakes the cleaner thread, which then sweeps about once
 * a second until both tables are empty. Init and Close run one at a time and end the previous
 * cleaner first.
 */
#include "qv/wireguard/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace qv::ratelimiter {
namespace {

bool IsV4Mapped(std::span<const uint8_t> ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), kPrefix, 12) == 0;
}

}  // namespace

Ratelimiter::Ratelimiter(Clock& clock) : clock_(clock) {}

Ratelimiter::~Ratelimiter() { Close(); }

// Needs lifecycle_ held by the caller. The table lock is released before the join, because the
// cleaner may need it to finish a sweep; holding it here would deadlock.
void Ratelimiter::StopCleaner() {
  std::shared_ptr<Cleaner> c;
  {
    std::unique_lock lock(mu_);
    c = std::move(cleaner_);
  }
  if (c) {
    {
      // Set under the cleaner's lock, or the flag and its notification could fall between the
      // cleaner's check and its wait and be lost.
      std::lock_guard l(c->mu);
      c->stop = true;
    }
    // The cleaner may be blocked in either of two places: cancelling the context ends its sleep,
    // the notification ends its wait.
    c->ctx.Cancel();
    c->cv.notify_all();
  }
  thread_.Join();
}

qv::Error Ratelimiter::Init() {
  std::lock_guard life(lifecycle_);
  StopCleaner();
  auto c = std::make_shared<Cleaner>();
  {
    std::unique_lock lock(mu_);
    v4_.clear();
    v6_.clear();
    cleaner_ = c;
  }
  // The thread shares ownership of its Cleaner but holds a plain this, so it must be joined before
  // the limiter goes away.
  auto started = Thread::Start("wg-ratelimit", [this, c] { CleanerLoop(c); });
  if (!started.ok()) return started.error();
  thread_ = std::move(*started);
  return {};
}

void Ratelimiter::Close() {
  std::lock_guard life(lifecycle_);
  StopCleaner();
}

void Ratelimiter::CleanerLoop(std::shared_ptr<Cleaner> c) {
  bool armed = false;
  for (;;) {
    if (!armed) {
      std::unique_lock l(c->mu);
      c->cv.wait(l, [&] { return c->wake || c->stop; });
      if (c->stop) return;
      c->wake = false;
      armed = true;
    }
    if (clock_.Sleep(kGarbageCollectTime, c->ctx)) return;
    if (Sweep()) {
      // Stop ticking until the next first entry; a wake that raced with this
      // sweep re-arms at once.
      armed = false;
    }
  }
}

bool Ratelimiter::Sweep() {
  std::unique_lock lock(mu_);
  auto now = clock_.Mono();
  auto idle = [&](const std::shared_ptr<Entry>& e) {
    std::lock_guard l(e->mu);
    // A bucket refills within 250 ms, so dropping an entry idle for over a second changes no
    // verdict: kept or recreated, it holds 200 ms after the next message.
    return now - e->lastTime > kGarbageCollectTime;
  };
  std::erase_if(v4_, [&](const auto& kv) { return idle(kv.second); });
  std::erase_if(v6_, [&](const auto& kv) { return idle(kv.second); });
  return v4_.empty() && v6_.empty();
}

// Called with the table lock held: touches only the cleaner's own lock, which
// the cleaner never holds while it waits for the table lock.
void Ratelimiter::Wake() {
  if (!cleaner_) return;
  {
    std::lock_guard l(cleaner_->mu);
    cleaner_->wake = true;
  }
  cleaner_->cv.notify_one();
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip) {
  bool v4 = ip.size() == 4 || IsV4Mapped(ip);
  uint32_t key4 = 0;
  std::array<uint8_t, 16> key6{};
  if (v4) {
    // The last four bytes are the IPv4 address in both forms: offset 0 of 4, or 12 of 16. The key
    // is only compared for equality, so host byte order does not matter.
    std::memcpy(&key4, ip.data() + ip.size() - 4, 4);
  } else if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), key6.begin());
  } else {
    return false;  // not an address
  }

  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    if (v4) {
      if (auto it = v4_.find(key4); it != v4_.end()) entry = it->second;
    } else if (auto it = v6_.find(key6); it != v6_.end()) {
      entry = it->second;
    }
  }

  auto now = clock_.Mono();
  if (!entry) {
    auto fresh = std::make_shared<Entry>();
    // The first message is already paid for: 250 ms less 50 ms leaves 200 ms.
    fresh->tokens = kMaxTokens - kPacketCost;
    fresh->lastTime = now;
    std::unique_lock lock(mu_);
    // A concurrent first message may have inserted already; its entry wins.
    bool inserted = v4 ? v4_.try_emplace(key4, fresh).second : v6_.try_emplace(key6, fresh).second;
    if (inserted && v4_.size() + v6_.size() == 1) Wake();
    return true;
  }

  std::lock_guard l(entry->mu);
  entry->tokens += std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry->lastTime).count();
  entry->lastTime = now;
  entry->tokens = std::min(entry->tokens, kMaxTokens);
  // The comparison is strict: a balance of exactly 50 ms is refused, and a refusal costs nothing.
  if (entry->tokens > kPacketCost) {
    entry->tokens -= kPacketCost;
    return true;
  }
  return false;
}

size_t Ratelimiter::Size() const {
  std::shared_lock lock(mu_);
  return v4_.size() + v6_.size();
}

}  // namespace qv::ratelimiter
