#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "qv/system/system.h"
#include "qv/thread.h"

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

// The addresses, or the resolver's reason for none.
Result<std::vector<std::string>> SystemResolveWhy(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return Error("lookup " + name + ": no such host");
    return Error("lookup " + name + ": " + ::gai_strerror(rc));
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && ::inet_ntop(p->ai_family, src, buf, sizeof buf))
      out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error("lookup " + name + ": no such host");
  return out;
}

// One lookup's outcome, shared with the resolving thread, which may outlive
// the caller when the lookup is abandoned.
struct Lookup {
  std::mutex mu;  // guards done, addrs and err
  bool done = false;
  std::vector<std::string> addrs;
  Error err;
};

}  // namespace

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {
  if (options_.lookup_limit.count() <= 0) options_.lookup_limit = std::chrono::milliseconds(2000);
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
  std::function<Result<std::vector<std::string>>(const std::string&)> resolve = SystemResolveWhy;
  if (options_.resolve) {
    resolve = [given = options_.resolve](const std::string& n) -> Result<std::vector<std::string>> {
      auto addrs = given(n);
      if (addrs.empty()) return Error("lookup " + n + ": no such host");
      return addrs;
    };
  }
  auto l = std::make_shared<struct Lookup>();
  // Ends the wait below when the answer comes (or the caller's ctx ends).
  Context waiting = ctx.Child();
  // The one detached thread of the service, on purpose: getaddrinfo cannot
  // be interrupted, so no owner could join it within the lookup limit. A
  // lookup that outlives its limit is abandoned; its thread holds only the
  // shared Lookup and ends when the resolver gives up by itself.
  std::thread([l, resolve, name, waiting] {
    SetThreadName("lookup-ip");
    auto addrs = resolve(name);
    {
      std::lock_guard lock(l->mu);
      if (addrs.ok()) l->addrs = std::move(*addrs);
      else l->err = addrs.error();
      l->done = true;
    }
    waiting.Cancel();
  }).detach();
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
