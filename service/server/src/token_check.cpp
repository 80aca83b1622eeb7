#include "qv/server/token_check.h"

#include <cstdlib>

#include "qv/service/logger.h"

namespace qv::server {

std::optional<std::string> JoinedValues(const Metadata& md, const std::string& key) {
  auto [lo, hi] = md.equal_range(key);
  if (lo == hi) return std::nullopt;
  std::string out;
  for (auto it = lo; it != hi; ++it) out += it->second;
  return out;
}

std::string PeerAddress(const std::string& peer) {
  auto colon = peer.find(':');
  if (peer.rfind("ipv4:", 0) == 0 || peer.rfind("ipv6:", 0) == 0) return peer.substr(colon + 1);
  return peer;
}

std::string TokenFilePath(const std::string& base_dir) {
  const char* env = std::getenv("QUORVANE_RPC_CONF");
  if (env && *env) return env;
  return base_dir + "/rpc.conf";
}

void TokenCheck::Init(std::string rpc_key, std::string current_user) {
  rpc_key_ = std::move(rpc_key);
  std::lock_guard lock(user_mu_);
  current_user_ = std::move(current_user);
}

std::string TokenCheck::CurrentUser() const {
  std::lock_guard lock(user_mu_);
  return current_user_;
}

void TokenCheck::SetLogout(std::function<void()> logout) {
  std::lock_guard lock(user_mu_);
  hooks_.logout = std::move(logout);
}

void TokenCheck::NoteMethod(const std::string& full_method, const std::string& peer) {
  std::lock_guard lock(method_mu_);
  if (full_method == last_method_) return;
  last_method_ = full_method;
  QVLOG("client: {}\n", PeerAddress(peer));
  QVLOG("method: {}", full_method);
}

std::optional<std::string> TokenCheck::PermittedCaller(const std::string& peer) {
  if (!hooks_.peer_uid) return std::nullopt;  // no way to tell the owner: nobody may call
  auto uid = hooks_.peer_uid(peer);
  if (!uid) return std::nullopt;
  if (*uid == 0) return std::string();
  std::string name = hooks_.user_name ? hooks_.user_name(*uid) : std::string();
  std::string console = hooks_.console_user ? hooks_.console_user() : std::string();
  if (name.empty() || name != console) return std::nullopt;
  return name;
}

std::optional<uid_t> TokenCheck::PeerUid(const std::string& peer) {
  if (!hooks_.peer_uid) return std::nullopt;
  return hooks_.peer_uid(peer);
}

bool TokenCheck::CallerMayConnect(const std::string& peer) { return PermittedCaller(peer).has_value(); }

bool TokenCheck::CallerMaySpeakFor(const std::string& user, const std::string& peer) {
  // Root may speak for anyone; the console user only for itself.
  auto caller = PermittedCaller(peer);
  return caller && (caller->empty() || *caller == user);
}

bool TokenCheck::Check(const Metadata& md, const std::string& peer) {
  auto user = JoinedValues(md, "quorvane-user");
  if (!user) return false;
  auto token = JoinedValues(md, "quorvane-token");
  if (!token || rpc_key_.empty() || token->find(rpc_key_) == std::string::npos) return false;
  if (!CallerMaySpeakFor(*user, peer)) return false;
  UpdateUser(*user);
  return true;
}

void TokenCheck::UpdateUser(const std::string& user) {
  // Compare and update under one lock so that many calls naming the same new
  // user act on the change once; the logout itself runs outside the lock so
  // other calls go on meanwhile.
  std::function<void()> logout;
  {
    std::lock_guard lock(user_mu_);
    if (user == current_user_) return;
    if (!current_user_.empty() && !user.empty()) {
      QVLOG("Current user changed: {}", user);
      logout = hooks_.logout;
    }
    current_user_ = user;
    if (hooks_.set_username) hooks_.set_username(user);
  }
  if (logout) logout();
}

}  // namespace qv::server
