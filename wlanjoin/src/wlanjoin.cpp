#include "qv/wlanjoin/wlanjoin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

namespace qv::wlanjoin {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Accepts(const std::string& word, const wlan::Network& n) {
  if (word == "peap" || word == "eap-tls") return n.Supports(wlan::kSecurityEnterprise);
  if (word == "wep") return n.Supports(wlan::kSecurityWEP);
  if (word == "wpa")
    return n.Supports(wlan::kSecurityWPAPersonal) || n.Supports(wlan::kSecurityWPAPersonalMixed) ||
           n.Supports(wlan::kSecurityWPA2Personal);
  return false;
}

// Steps shared by the joins: switching the radio on and finding the
// strongest network of the SSID that offers the word's security.
int PowerOn(wlan::Backend& wifi, const std::string& iface) {
  auto state = wifi.Interface(iface);
  if (state && state->power_on) return kDone;
  return wifi.SetPower(iface, true).ok() ? kDone : kPowerError;
}

int FindNetwork(wlan::Backend& wifi, const std::string& iface, const std::string& word, const std::string& ssid,
                wlan::Network& chosen) {
  auto found = wifi.Scan(iface, ssid);
  if (!found.ok()) return kScanError;
  if (found->empty()) return kNotFound;
  std::stable_sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
  for (const auto& n : *found) {
    if (Accepts(word, n)) {
      chosen = n;
      return kDone;
    }
  }
  return kNoNetwork;
}

int Outcome(const wlan::Association& a) {
  if (!a.err.ok()) return kAssociateError;
  return a.ok ? kDone : kNoNetwork;
}

int ConnectNetwork(wlan::Backend& wifi, const std::string& word, const std::string& ssid, const std::string& user,
                   const std::string& password) {
  auto iface = wifi.DefaultInterface();
  if (!iface) return kNoNetwork;
  if (int c = PowerOn(wifi, *iface); c != kDone) return c;
  wlan::Network net;
  if (int c = FindNetwork(wifi, *iface, word, ssid, net); c != kDone) return c;
  if (word == "peap") {
    (void)wifi.SetEAPUsernameAndPassword(wlan::kDomainUser, ssid, user, password);
    return Outcome(wifi.AssociateEnterprise(*iface, net, nullptr, user, password));
  }
  return Outcome(wifi.Associate(*iface, net, password));
}

// The identity whose certificate has the serial, else the first one.
const wlan::Identity& ChooseIdentity(const std::vector<wlan::Identity>& all, const std::string& serial) {
  if (all.size() == 1) return all.front();
  for (const auto& id : all)
    if (!id.serial.empty() && id.serial == serial) return id;
  return all.front();
}

int ConnectEapTls(wlan::Backend& wifi, const std::string& ssid, const std::string& subject, const std::string& serial) {
  auto iface = wifi.DefaultInterface();
  if (!iface) return kNoNetwork;
  auto ids = wifi.QueryIdentities(subject);
  if (!ids.ok() || ids->empty()) return kBadArguments;
  const wlan::Identity identity = ChooseIdentity(*ids, serial);
  if (int c = PowerOn(wifi, *iface); c != kDone) return c;
  auto state = wifi.Interface(*iface);
  if (!state || !state->remember_joined) {
    if (!wifi.CommitRememberJoined(*iface).ok()) return kConfigurationError;
  }
  wlan::Network net;
  if (int c = FindNetwork(wifi, *iface, "eap-tls", ssid, net); c != kDone) return c;
  (void)wifi.SetEAPIdentity(wlan::kDomainUser, ssid, identity);
  return Outcome(wifi.AssociateEnterprise(*iface, net, &identity, "", ""));
}

void DisconnectNetwork(wlan::Backend& wifi, const std::string& ssid) {
  auto iface = wifi.DefaultInterface();
  if (!iface) return;
  auto state = wifi.Interface(*iface);
  if (state && state->ssid == ssid) wifi.Disassociate(*iface);
}

void RemoveNetwork(wlan::Backend& wifi, const std::string& word, const std::string& ssid, const Io& io) {
  int status = 0;
  if (word == "peap") {
    status = wifi.DeleteEAPUsernameAndPassword(wlan::kDomainUser, ssid);
  } else {
    for (int domain : {wlan::kDomainNone, wlan::kDomainUser, wlan::kDomainSystem})
      status = wifi.DeletePassword(domain, ssid);
  }
  io.log("remove wifi: " + std::to_string(status));
}

int ScanNetworks(wlan::Backend& wifi, const Io& io) {
  auto iface = wifi.DefaultInterface();
  if (!iface) return kNoNetwork;
  if (int c = PowerOn(wifi, *iface); c != kDone) return c;
  auto found = wifi.Scan(*iface, std::nullopt);
  if (!found.ok()) {
    io.log("scan error: " + found.error().Text());
    return kScanError;
  }
  for (const auto& n : *found) io.log("network: " + n.Describe());
  return kDone;
}

// A password operand of "-" comes from standard input; one too long to
// take whole is refused (empty), never cut.
std::string Secret(const std::string& operand, const Io& io) {
  if (operand != "-" || !io.read_secret) return operand;
  auto secret = io.read_secret();
  if (!secret) {
    io.log("password on standard input is longer than " + std::to_string(kMaxSecret) + " bytes");
    return "";
  }
  return *secret;
}

int Connect(const std::vector<std::string>& op, wlan::Backend& wifi, const Io& io) {
  if (op.size() < 3 || op[1].empty() || op[2].empty()) return kBadArguments;
  const std::string word = Lower(op[1]);
  const std::string& ssid = op[2];
  if (word == "peap" || word == "eap-tls") {
    if (op.size() < 5 || op[3].empty() || op[4].empty()) return kBadArguments;
    if (word == "eap-tls") return ConnectEapTls(wifi, ssid, op[3], op[4]);
    std::string password = Secret(op[4], io);
    if (password.empty()) return kBadArguments;
    return ConnectNetwork(wifi, word, ssid, op[3], password);
  }
  if (word == "wep" || word == "wpa") {
    if (op.size() < 4 || op[3].empty()) return kBadArguments;
    std::string password = Secret(op[3], io);
    if (password.empty()) return kBadArguments;
    return ConnectNetwork(wifi, word, ssid, "", password);
  }
  return kBadArguments;
}

}  // namespace

int RunCommand(const std::vector<std::string>& op, wlan::Backend& wifi, const Io& io) {
  if (op.empty()) return kBadArguments;
  const std::string& cmd = op[0];
  if (cmd == "connect") return Connect(op, wifi, io);
  if (cmd == "disconnect") {
    if (op.size() < 2) return kBadArguments;
    DisconnectNetwork(wifi, op[1]);
    return kDone;
  }
  if (cmd == "remove") {
    if (op.size() < 3 || op[1].empty() || op[2].empty()) return kBadArguments;
    RemoveNetwork(wifi, Lower(op[1]), op[2], io);
    return kDone;
  }
  if (cmd == "scan") return ScanNetworks(wifi, io);
  return kBadArguments;
}

}  // namespace qv::wlanjoin
