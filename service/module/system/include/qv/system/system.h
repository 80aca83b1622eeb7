// What Mac the service runs on, and name resolution that also works on
// IPv6-only networks (where the system synthesises IPv6 addresses for IPv4
// servers). Kernel settings and macOS tools are read through the tool root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"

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

// How names resolve: the lookup limit, the resolver behind LookupIP and the
// IPv6-only answer. Empty functions mean the system's: an asynchronous
// lookup on the caller's thread that follows the system's resolver files
// (hosts, resolv.conf; `dns_servers`, "ip[:port],...", in place of
// resolv.conf's servers when set) and the route test. `clock` times an
// injected `resolve` only; no clock means the real one.
struct ResolverOptions {
  Clock* clock = nullptr;
  std::chrono::milliseconds lookup_limit{2000};
  std::function<std::vector<std::string>(const std::string&)> resolve;
  std::function<bool()> ipv6_only;
  std::string dns_servers;
};

// Name resolution that also works on IPv6-only networks. Cheap to copy; each
// owner (the VPN manager, its tunnel) keeps its own. The system's lookups
// start no thread. An injected `resolve` may block: each call runs on a
// thread of a group the copies share, at most kMaxInjectedLookups at once
// (more fail at once), joined when the last copy goes.
class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});

  // True when an IPv6 route exists and an IPv4 one does not. Sends nothing.
  bool IsIPv6Only() const;
  // Addresses of `name` in the resolver's order; empty when it does not
  // resolve within the limit or `ctx` is cancelled first.
  std::vector<std::string> LookupIP(const std::string& name, const Context& ctx = Context::Background()) const;
  // The same, or why there is no address: "lookup <name>: i/o timeout"
  // (code ETIMEDOUT) when the limit passed first, "lookup <name>: no such
  // host", or "lookup <name>: " and the resolver's own words.
  Result<std::vector<std::string>> Lookup(const std::string& name, const Context& ctx = Context::Background()) const;
  // On an IPv6-only network an IPv4 literal or a name becomes its first
  // resolved address; otherwise (and when nothing resolves) the input.
  std::string DNS64(const std::string& address) const;

  static constexpr int kMaxInjectedLookups = 8;

 private:
  struct Injected;
  Result<std::vector<std::string>> LookupInjected(const std::string& name, const Context& ctx) const;

  ResolverOptions options_;
  std::shared_ptr<Injected> injected_;  // with an injected resolve only
};

// The system's resolver with the default limit (2 s).
const Resolver& SystemResolver();

// The system resolver's answers.
bool IsIPv6Only();
std::vector<std::string> LookupIP(const std::string& name, const Context& ctx = Context::Background());
std::string DNS64(const std::string& address);

}  // namespace qv::system
