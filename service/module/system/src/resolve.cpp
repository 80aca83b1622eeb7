#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "qv/it_tools/it_tools.h"
#include "qv/system/system.h"
#include "qv/task_group.h"

namespace qv::system {

namespace {

// True when a datagram socket can be connected towards the address: that
// needs only a route, and sends nothing.
bool Routable(int family, const char* addr) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(53);
    ::inet_pton(AF_INET6, addr, &sa.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ::close(fd);
  return ok;
}

// One injected lookup's outcome, shared with the thread that runs it, which
// may go on after the caller has given up.
struct Outcome {
  std::mutex mu;  // guards done, addrs and err
  bool done = false;
  std::vector<std::string> addrs;
  Error err;
};

}  // namespace

// The threads of the injected lookups; the last copy of the resolver joins
// them (an injected resolver that never returns is the test's to release).
struct Resolver::Injected {
  std::atomic<int> running{0};  // before tasks: the tasks touch it until they are joined
  TaskGroup tasks;
};

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {
  if (options_.lookup_limit.count() <= 0) options_.lookup_limit = std::chrono::milliseconds(2000);
  if (options_.resolve) injected_ = std::make_shared<Injected>();
}

const Resolver& SystemResolver() {
  static const Resolver resolver;
  return resolver;
}

bool IsIPv6Only() { return SystemResolver().IsIPv6Only(); }

std::vector<std::string> LookupIP(const std::string& name, const Context& ctx) {
  return SystemResolver().LookupIP(name, ctx);
}

std::string DNS64(const std::string& address) { return SystemResolver().DNS64(address); }

bool Resolver::IsIPv6Only() const {
  if (options_.ipv6_only) return options_.ipv6_only();
  bool v4 = Routable(AF_INET, "223.5.5.5");
  bool v6 = Routable(AF_INET6, "2606:4700:4700::1111");
  return v6 && !v4;
}

std::vector<std::string> Resolver::LookupIP(const std::string& name, const Context& ctx) const {
  return Lookup(name, ctx).value_or({});
}

Result<std::vector<std::string>> Resolver::Lookup(const std::string& name, const Context& ctx) const {
  if (injected_) return LookupInjected(name, ctx);
  return it_tools::LookupSystem(name, options_.lookup_limit, ctx, options_.dns_servers);
}

Result<std::vector<std::string>> Resolver::LookupInjected(const std::string& name, const Context& ctx) const {
  auto given = options_.resolve;
  auto l = std::make_shared<Outcome>();
  // Ends the wait below when the answer comes (or the caller's ctx ends).
  Context waiting = ctx.Child();
  if (injected_->running.fetch_add(1) >= kMaxInjectedLookups) {
    injected_->running.fetch_sub(1);
    return Error("lookup " + name + ": too many lookups waiting for the resolver");
  }
  const bool started = injected_->tasks.Go("lookup-ip", [l, given, name, waiting, in = injected_.get()] {
    auto addrs = given(name);
    {
      std::lock_guard lock(l->mu);
      if (addrs.empty()) l->err = Error("lookup " + name + ": no such host");
      l->addrs = std::move(addrs);
      l->done = true;
    }
    in->running.fetch_sub(1);
    waiting.Cancel();
  });
  if (!started) {
    injected_->running.fetch_sub(1);
    return Error("lookup " + name + ": no thread for the lookup");
  }
  Clock& clock = options_.clock ? *options_.clock : RealClock();
  (void)clock.Sleep(options_.lookup_limit, waiting);  // cancelled: answered, or the caller gave up
  waiting.Cancel();  // releases the child from its parent
  std::lock_guard lock(l->mu);
  if (!l->done) {
    if (ctx.Cancelled()) return Error("lookup " + name + ": operation was canceled");
    return Error("lookup " + name + ": i/o timeout", ETIMEDOUT);
  }
  if (!l->err.ok()) return l->err;
  return l->addrs;
}

std::string Resolver::DNS64(const std::string& address) const {
  if (address.empty()) return "";
  if (address.find(':') == std::string::npos && IsIPv6Only()) {
    auto addrs = LookupIP(address);
    if (!addrs.empty()) return addrs.front();
  }
  return address;
}

}  // namespace qv::system
