// The Wi-Fi layer in place of the platform's Wi-Fi framework and keychain:
// interfaces with their power and association, the networks a scan sees,
// keychain entries and certificate identities. The interface holds what the
// Wi-Fi tool and the service's Wi-Fi facts use of the framework; a real radio
// layer would implement it without touching its callers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::wlan {

// The platform's Wi-Fi security numbers that the tool asks for.
inline constexpr int kSecurityNone = 0;
inline constexpr int kSecurityWEP = 1;
inline constexpr int kSecurityWPAPersonal = 2;
inline constexpr int kSecurityWPAPersonalMixed = 3;
inline constexpr int kSecurityWPA2Personal = 4;
inline constexpr int kSecurityEnterprise = 10;

// Keychain domains.
inline constexpr int kDomainNone = 0;
inline constexpr int kDomainUser = 1;
inline constexpr int kDomainSystem = 2;

// One Wi-Fi interface and its current association (ssid empty: none).
struct InterfaceState {
  std::string name;
  bool power_on = false;
  bool active = false;  // its network service is active
  std::string ssid;
  std::string bssid;
  int channel = 0;
  int rssi = 0;
  int security = 0;
  std::string hardware_address;
  bool remember_joined = false;
};

// One network a scan sees; `security` lists every class it supports.
struct Network {
  std::string ssid;
  std::string bssid;
  int rssi = 0;
  int channel = 0;
  std::vector<int> security;
  bool Supports(int s) const;
  // "<ssid> [bssid=..., rssi=..., channel=..., security=...]" for logs.
  std::string Describe() const;
};

// A certificate identity of the keychain: subject text and the serial
// number of its certificate as lower-case hex (empty: it has none).
struct Identity {
  std::string subject;
  std::string serial;
};

// What an association gives: an error, or whether it succeeded.
struct Association {
  Error err;
  bool ok = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The default interface's name; none when the machine has no Wi-Fi.
  virtual std::optional<std::string> DefaultInterface() = 0;
  virtual std::vector<InterfaceState> Interfaces() = 0;
  virtual std::optional<InterfaceState> Interface(const std::string& name) = 0;
  virtual Error SetPower(const std::string& iface, bool on) = 0;
  // Networks of the name (all with nullopt), in the order the radio lists them.
  virtual Result<std::vector<Network>> Scan(const std::string& iface, const std::optional<std::string>& ssid) = 0;
  virtual Association Associate(const std::string& iface, const Network& net, const std::string& password) = 0;
  virtual Association AssociateEnterprise(const std::string& iface, const Network& net, const Identity* identity,
                                          const std::string& username, const std::string& password) = 0;
  virtual void Disassociate(const std::string& iface) = 0;
  virtual Error CommitRememberJoined(const std::string& iface) = 0;
  // Keychain calls answer the platform's status (0: done).
  virtual int SetEAPUsernameAndPassword(int domain, const std::string& ssid, const std::string& username,
                                        const std::string& password) = 0;
  virtual int SetEAPIdentity(int domain, const std::string& ssid, const Identity& identity) = 0;
  virtual int DeleteEAPUsernameAndPassword(int domain, const std::string& ssid) = 0;
  virtual int DeletePassword(int domain, const std::string& ssid) = 0;
  // Identities whose subject contains the text, in keychain order. The
  // error's code is the query's non-zero status.
  virtual Result<std::vector<Identity>> QueryIdentities(const std::string& subject) = 0;
};

}  // namespace qv::wlan
