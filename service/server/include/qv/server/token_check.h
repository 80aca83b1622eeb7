// The call check of the desktop-client interface: every call must carry the
// RPC key in `quorvane-token` and name its console user in `quorvane-user`.
// A change of user logs the previous user out once.
//
// Beyond the key, the check also looks at who owns the calling socket: the
// token file is readable by every local account, so the key alone does not
// prove anything. Root may speak for any user; any other account only for
// itself, and only when it is the console user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::server {

// Call metadata as gRPC hands it over: lower-case keys, several values each.
using Metadata = std::multimap<std::string, std::string>;

struct TokenCheckHooks {
  // Stores the user name in the configuration.
  std::function<void(const std::string&)> set_username;
  // Full local logout through the front end; empty while there is none.
  std::function<void()> logout;
  // Account owning the caller's socket ("ipv4:127.0.0.1:5000"); nullopt
  // when it cannot be found. Without this hook every caller is refused.
  std::function<std::optional<uid_t>(const std::string& peer)> peer_uid;
  // Name of an account; empty when unknown.
  std::function<std::string(uid_t)> user_name;
  // The account logged in at the console; empty when unknown.
  std::function<std::string()> console_user;
};

class TokenCheck {
 public:
  explicit TokenCheck(TokenCheckHooks hooks) : hooks_(std::move(hooks)) {}

  // Sets the key and the starting user (from the configuration).
  void Init(std::string rpc_key, std::string current_user);

  // True when the call may go on. Applies the user rule on acceptance.
  bool Check(const Metadata& md, const std::string& peer);

  // The account rule alone, for a connection before any call: root or the
  // console user may connect; every other account is closed at once.
  bool CallerMayConnect(const std::string& peer);

  // The account owning the caller's socket; nullopt when it cannot be found.
  std::optional<uid_t> PeerUid(const std::string& peer);

  // Logs "client:" and "method:" when the method differs from the last one.
  void NoteMethod(const std::string& full_method, const std::string& peer);

  std::string CurrentUser() const;
  void SetLogout(std::function<void()> logout);

 private:
  bool CallerMaySpeakFor(const std::string& user, const std::string& peer);
  // "" for root, the console user's name for the console user, nullopt for
  // anyone else or an owner that cannot be found.
  std::optional<std::string> PermittedCaller(const std::string& peer);
  void UpdateUser(const std::string& user);

  TokenCheckHooks hooks_;
  std::string rpc_key_;
  mutable std::mutex user_mu_;
  std::string current_user_;
  std::mutex method_mu_;
  std::string last_method_;
};

// Joins every value of a key, in order, with no separator; nullopt when the
// key has no value.
std::optional<std::string> JoinedValues(const Metadata& md, const std::string& key);

// "ipv4:127.0.0.1:5000" -> "127.0.0.1:5000"; "ipv6:[::1]:5000" -> "[::1]:5000".
std::string PeerAddress(const std::string& peer);

// The token file: QUORVANE_RPC_CONF when set, else <base>/rpc.conf.
std::string TokenFilePath(const std::string& base_dir);

}  // namespace qv::server
