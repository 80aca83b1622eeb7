// The Wi-Fi command tool: one command per run (join, leave, forget, scan)
// over the Wi-Fi layer, answered with one decimal result code.
//
//   wlanjoin connect peap <ssid> <user> <password>
//   wlanjoin connect eap-tls <ssid> <subject> <serial hex>
//   wlanjoin connect wep|wpa <ssid> <password>
//   wlanjoin disconnect <ssid>
//   wlanjoin remove <security word> <ssid>
//   wlanjoin scan
//
// A password operand of "-" is read from standard input (all of it, as it
// stands, at most kMaxSecret bytes; a longer one is refused with code 1):
// callers hand secrets over that way, since any account can read a process's
// command line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv/wlan/backend.h"

namespace qv::wlanjoin {

enum Code {
  kDone = 0,
  kBadArguments = 1,
  kNoNetwork = 2,  // no interface, no capable network, or a failed association
  kPowerError = 3,
  kScanError = 4,
  kNotFound = 5,
  kAssociateError = 7,
  kConfigurationError = 8,
};

// The longest password standard input may hand over.
inline constexpr size_t kMaxSecret = 64 * 1024;

struct Io {
  // Standard input, read when a password operand is "-"; none when it holds
  // more than kMaxSecret bytes.
  std::function<std::optional<std::string>()> read_secret;
  // One diagnostic line (standard error; never standard output).
  std::function<void(const std::string&)> log;
};

// Runs the command of `operands` (the arguments after the program name).
int RunCommand(const std::vector<std::string>& operands, wlan::Backend& wifi, const Io& io);

}  // namespace qv::wlanjoin
