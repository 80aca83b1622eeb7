#include "qv/notification/notification.h"

#include <sys/random.h>

#include <cerrno>

#include "qv/console/console.h"
#include "qv/helper/exec.h"
#include "qv/paths.h"
#include "qv/service/logger.h"

namespace qv::notification {

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return ErrnoError("uuid: getrandom", errno);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

namespace {

bool IsTestId(const std::string& id) { return id.rfind("test", 0) == 0; }

}  // namespace

Center::Center(CenterOptions options) : opts_(options) {
  const auto now = opts_.clock->Mono();
  notifications_ = {
      {"test-system", {R"({"type":"system","id":"1","title":"系统通知","content":"通知内容","status":"info"})", now}},
      {"test-push", {R"({"type":"push","id":"2","title":"强通知","content":"通知内容","status":"warn"})", now}},
      {"test-pull", {R"({"type":"pull","id":"2","title":"收回强通知","content":"通知内容","status":"warn"})", now}},
  };
}

void Center::trimLocked() {
  const auto now = opts_.clock->Mono();
  size_t kept = 0, expired = 0;
  for (auto it = notifications_.begin(); it != notifications_.end();) {
    if (!IsTestId(it->first) && now - it->second.pushed >= opts_.max_age) {
      it = notifications_.erase(it);
      ++expired;
      continue;
    }
    kept += IsTestId(it->first) ? 0 : 1;
    ++it;
  }
  if (expired > 0) QVLOG("notifications: {} not fetched within {} s dropped", expired, opts_.max_age.count());
  while (kept >= opts_.max_notices && kept > 0) {
    auto oldest = notifications_.end();
    for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
      if (!IsTestId(it->first) && (oldest == notifications_.end() || it->second.order < oldest->second.order)) oldest = it;
    }
    QVLOG("notifications: {} kept, the oldest ({}) dropped", kept, oldest->first);
    notifications_.erase(oldest);
    --kept;
  }
}

void Center::SetUserLookupForTest(std::function<Result<std::string>()> f) {
  std::lock_guard lock(mu_);
  user_lookup_ = std::move(f);
}

PushResult Center::Push(const std::string& payload) {
  if (payload.size() > opts_.max_payload) {
    QVLOG("notifications: a notice of {} bytes refused (at most {})", payload.size(), opts_.max_payload);
    return {"", Error("notice of " + std::to_string(payload.size()) + " bytes is over the limit of " +
                      std::to_string(opts_.max_payload))};
  }
  auto id = NewUUID();
  if (!id.ok()) return {"", id.error()};
  {
    std::lock_guard lock(mu_);
    trimLocked();
    notifications_[*id] = Notice{payload, opts_.clock->Mono(), next_order_++};
  }
  return {*id, showNotification(*id)};
}

std::optional<std::string> Center::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = notifications_.find(id);
  if (it == notifications_.end()) return std::nullopt;
  std::optional<std::string> out = it->second.payload;
  if (!IsTestId(id)) {
    // Expired but not yet trimmed: as good as gone.
    if (opts_.clock->Mono() - it->second.pushed >= opts_.max_age) out.reset();
    notifications_.erase(it);
  }
  return out;
}

Error Center::showNotification(const std::string& id) {
  std::function<Result<std::string>()> lookup;
  {
    std::lock_guard lock(mu_);
    lookup = user_lookup_;
  }
  // The console's owner, never a user name some caller handed over.
  auto user = lookup ? lookup() : console::Owner();
  if (!user.ok()) return user.error();
  auto r = helper::ExecCmdWithUser(*user, SystemPath(kDesktopClient), {"server=quorvane-service", "notice_id=" + id});
  return r.error;
}

Center& Share() {
  static Center* center = new Center();
  return *center;
}

}  // namespace qv::notification
