// What Mac the service runs on, and name resolution that also works on
// IPv6-only networks (where the system synthesises IPv6 addresses for IPv4
// servers). Kernel settings and macOS tools are read through the tool root.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv/context.h"

namespace qv::system {

// Device facts; a fact that cannot be read stays empty.
struct Info {
  std::string Brand;     // always "Apple"
  std::string Model;     // kernel setting hw.model
  std::string OS;        // always "Mac"
  std::string Version;   // sw_vers -productVersion
  std::string HostName;  // scutil --get ComputerName
  std::string SoC;       // kernel setting machdep.cpu.brand_string
};

// Read once per process by the first caller; never changes afterwards.
const Info& GetInfo();

// Read anew on each call.
std::string GetSerialNumber();
std::string GetOSVersionName();  // "<name> <version> (<build>)"
std::string GetOSName();

// True when an IPv6 route exists and an IPv4 one does not. Sends nothing.
bool IsIPv6Only();

// Addresses of `name` in the resolver's order; empty when it does not
// resolve within the limit (2 s) or `ctx` is cancelled first.
std::vector<std::string> LookupIP(const std::string& name, const Context& ctx = Context::Background());

// On an IPv6-only network an IPv4 literal or a name becomes its first
// resolved address; otherwise (and when nothing resolves) the input.
std::string DNS64(const std::string& address);

// Test settings: the lookup limit, the resolver behind LookupIP (default:
// the system's getaddrinfo), and the IPv6-only answer (default: the route
// test). Empty functions restore the defaults.
struct Settings {
  std::chrono::milliseconds lookup_limit{2000};
  std::function<std::vector<std::string>(const std::string&)> resolver;
  std::function<bool()> ipv6_only;
};
void SetSettingsForTest(Settings s);

}  // namespace qv::system
