#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qv/system/system.h"
#include "qv/thread.h"

namespace qv::system {

namespace {

std::mutex g_mu;  // guards g_settings
Settings g_settings;

Settings Current() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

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

std::vector<std::string> SystemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && ::inet_ntop(p->ai_family, src, buf, sizeof buf))
      out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

// One lookup's outcome, shared with the resolving thread, which may outlive
// the caller when the lookup is abandoned.
struct Lookup {
  std::mutex mu;  // guards done and addrs
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> addrs;
};

}  // namespace

void SetSettingsForTest(Settings s) {
  std::lock_guard lock(g_mu);
  if (s.lookup_limit.count() <= 0) s.lookup_limit = std::chrono::milliseconds(2000);
  g_settings = std::move(s);
}

bool IsIPv6Only() {
  Settings s = Current();
  if (s.ipv6_only) return s.ipv6_only();
  bool v4 = Routable(AF_INET, "223.5.5.5");
  bool v6 = Routable(AF_INET6, "2606:4700:4700::1111");
  return v6 && !v4;
}

std::vector<std::string> LookupIP(const std::string& name, const Context& ctx) {
  Settings s = Current();
  auto resolve = s.resolver ? s.resolver : SystemResolve;
  auto l = std::make_shared<Lookup>();
  // The one detached thread of the service, on purpose: getaddrinfo cannot
  // be interrupted, so no owner could join it within the lookup limit. A
  // lookup that outlives its limit is abandoned; its thread holds only the
  // shared Lookup and ends when the resolver gives up by itself.
  std::thread([l, resolve, name] {
    SetThreadName("lookup-ip");
    auto addrs = resolve(name);
    std::lock_guard lock(l->mu);
    l->addrs = std::move(addrs);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  uint64_t cb = ctx.OnCancel([l] {
    std::lock_guard lock(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock lock(l->mu);
  l->cv.wait_for(lock, s.lookup_limit, [&] { return l->done || ctx.Cancelled(); });
  std::vector<std::string> out = l->done ? l->addrs : std::vector<std::string>{};
  lock.unlock();
  ctx.RemoveCallback(cb);
  return out;
}

std::string DNS64(const std::string& address) {
  if (address.empty()) return "";
  if (address.find(':') == std::string::npos && IsIPv6Only()) {
    auto addrs = LookupIP(address);
    if (!addrs.empty()) return addrs.front();
  }
  return address;
}

}  // namespace qv::system
