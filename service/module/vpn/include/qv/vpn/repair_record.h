// The repair record (vpn.conf): what the last application of a tunnel mode
// changed on the host, so that the next start can undo a crashed run. One
// JSON object with the keys in the order below.
#pragma once

#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/vpn/route.h"

namespace qv::vpn {

struct VPNConfig {
  int Mode = 0;
  std::string TunName;
  std::string PrimaryServic;
  std::vector<Route> ProtectedRoute;
  std::vector<std::string> DNS;
  std::vector<std::string> UserDns;
  bool IsIPv6 = false;  // always written false
  int DNSMode = 0;

  std::string ToJSON() const;
  // Go's "%+v" form, for the log.
  std::string ToString() const;
};

// Decodes a record; wrong JSON or wrong types are an error. Outside bytes.
Result<VPNConfig> ParseVPNConfig(std::string_view text);

// Files relative to the service's base directory. SaveConfig replaces the
// file whole (temporary file, fsync, rename; mode 0644).
Error SaveConfig(const std::string& name, const VPNConfig& value);
Result<VPNConfig> LoadConfig(const std::string& name);
Error DeleteConfig(const std::string& name);

}  // namespace qv::vpn
