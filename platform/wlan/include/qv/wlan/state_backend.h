// The Wi-Fi layer kept in one JSON state file, so that tests and sandboxes
// set up radios, networks and keychains by writing it, and read back what was
// done. Every call re-reads the file under a lock (several processes may use
// it at once); every change writes it back; every call is appended to the
// call log "<state>.calls" (one JSON object a line, mode 0600).
//
// State file (every key optional):
//   {"interfaces": [{"name", "powerOn", "active", "ssid", "bssid", "channel",
//                    "rssiValue", "security", "hardwareAddress",
//                    "rememberJoinedNetworks"}],      first one is the default
//    "networks":   [{"ssid", "bssid", "rssiValue", "channel", "security": [n]}],
//    "keychain":   [{"domain", "ssid", "kind": "eap"|"identity"|"password",
//                    "username", "password", "subject"}],
//    "identities": [{"subject", "serial"}],
//    "errors": {"power", "scan", "associate", "commit": error texts;
//               "associateFails": association fails without an error;
//               "identityStatus": the identity query's status},
//    "joinTakesEffect": false: an association is accepted but never shows
//                       on the interface (default true)}
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "qv/wlan/backend.h"

namespace qv::wlan {

// QUORVANE_WIFI_STATE when set, else /var/db/quorvane/wifi-state.json under
// the system root.
std::string DefaultStatePath();

class StateBackend : public Backend {
 public:
  explicit StateBackend(std::string path);

  std::optional<std::string> DefaultInterface() override;
  std::vector<InterfaceState> Interfaces() override;
  std::optional<InterfaceState> Interface(const std::string& name) override;
  Error SetPower(const std::string& iface, bool on) override;
  Result<std::vector<Network>> Scan(const std::string& iface, const std::optional<std::string>& ssid) override;
  Association Associate(const std::string& iface, const Network& net, const std::string& password) override;
  Association AssociateEnterprise(const std::string& iface, const Network& net, const Identity* identity,
                                  const std::string& username, const std::string& password) override;
  void Disassociate(const std::string& iface) override;
  Error CommitRememberJoined(const std::string& iface) override;
  int SetEAPUsernameAndPassword(int domain, const std::string& ssid, const std::string& username,
                                const std::string& password) override;
  int SetEAPIdentity(int domain, const std::string& ssid, const Identity& identity) override;
  int DeleteEAPUsernameAndPassword(int domain, const std::string& ssid) override;
  int DeletePassword(int domain, const std::string& ssid) override;
  Result<std::vector<Identity>> QueryIdentities(const std::string& subject) override;

 private:
  Association Join(const char* call, const std::string& iface, const Network& net, nlohmann::json args);
  int DeleteKeychain(const char* call, int domain, const std::string& ssid, const char* kind);
  const std::string path_;
};

// The state text read as the backend reads it; an error for text that is not
// a JSON object or has a value of the wrong type. For parsers' tests.
Error CheckState(std::string_view text);

}  // namespace qv::wlan
