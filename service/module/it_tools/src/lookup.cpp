// Lookups through c-ares on the calling thread, with one deadline over the
// whole lookup: LookupHost asks one server's port 53, with no search list and
// no hosts file; LookupSystem follows the system's resolver configuration.
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "qv/it_tools/it_tools.h"

namespace qv::it_tools {
namespace {

// The state shared by Run, Drive and OnAnswer. It lives on Run's stack and c-ares holds a raw
// pointer to it, so the channel has to be destroyed before Run returns.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Called by c-ares on the thread that drives the channel. Setting done ends Drive's loop, and a
// non-null res belongs to this function, which must free it.
void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (!res) return;
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    // Sized for IPv6 text, which leaves room for IPv4 text as well.
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    l->addrs.emplace_back(buf);
  }
  ares_freeaddrinfo(res);
}

// Runs the channel's sockets until the lookup is done, the deadline passes
// or the context is cancelled.
void Drive(ares_channel ch, Lookup& l, std::chrono::steady_clock::time_point deadline, const Context& ctx) {
  // done can already be true on entry, because ares_getaddrinfo may call OnAnswer before it
  // returns.
  while (!l.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Cancelled()) {
      ares_cancel(ch);  // calls OnAnswer with ARES_ECANCELLED
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    // The mask has a read bit and a write bit for each slot. A slot with neither bit set holds no
    // socket to use, so the wanted ones are packed into the first n entries of fds.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev) fds[n++] = {socks[i], ev, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // With 2000 ms left the wait is 50, with 30 left it is 30. A rest below one millisecond
    // truncates to 0 and is raised to 1, so the loop does not spin.
    int wait = static_cast<int>(std::clamp<long long>(left, 1, 50));  // short slices: cancellation is seen soon
    int ready = ::poll(fds, n, wait);
    // Reached when the slice runs out and also when poll fails, for example on a signal. The two
    // bad sockets make c-ares look at its timers alone.
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and time-outs
      continue;
    }
    for (int i = 0; i < n; i++) {
      // Errors and hang-ups are handed over as readable, so that c-ares reads the socket and
      // notices the failure.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
    }
  }
}

void InitLibrary() {
  // Lookups may start on several threads at once; call_once lets one of them initialize the
  // library while the others wait.
  static std::once_flag init;
  std::call_once(init, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

// Runs one getaddrinfo on the channel, then destroys it.
Lookup Run(ares_channel ch, const std::string& host, int flags, std::chrono::steady_clock::time_point deadline,
           const Context& ctx) {
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = flags;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, OnAnswer, &l);
  Drive(ch, l, deadline, ctx);
  // Run ends the channel's life, so callers must not touch it afterwards and destroy it themselves
  // just on the paths that return before Run.
  ares_destroy(ch);
  return l;
}

}  // namespace

Result<std::vector<std::string>> LookupSystem(const std::string& host, std::chrono::milliseconds limit,
                                              const Context& ctx, const std::string& servers) {
  InitLibrary();
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string what = "lookup " + host + ": ";
  // The system's files (resolv.conf, hosts), with tries that fit the limit.
  ares_options opts{};
  // A limit of 2000 ms gives 1000 ms as the base timeout of a try, and a limit of 100 ms is held
  // at 100. The deadline in Drive still bounds the whole lookup.
  opts.timeout = static_cast<int>(std::max<long long>(limit.count() / 2, 100));
  opts.tries = 2;
  ares_channel ch = nullptr;
  int rc = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return Error(what + ares_strerror(rc));
  // A given list replaces the name servers read from the system configuration, so it has to be set
  // before the query starts.
  if (!servers.empty() && (rc = ares_set_servers_ports_csv(ch, servers.c_str())) != ARES_SUCCESS) {
    ares_destroy(ch);
    return Error(what + ares_strerror(rc));
  }
  Lookup l = Run(ch, host, 0, deadline, ctx);
  if (l.status == ARES_ECANCELLED) {
    // Drive cancels for both reasons with the same status, so the context tells them apart. When
    // both hold, cancellation wins.
    if (ctx.Cancelled()) return Error(what + "operation was canceled");
    return Error(what + "i/o timeout", ETIMEDOUT);
  }
  // An answer without addresses counts as an unknown name, so a successful result is never an
  // empty list.
  if (l.status == ARES_ENOTFOUND || l.status == ARES_ENODATA || (l.status == ARES_SUCCESS && l.addrs.empty()))
    return Error(what + "no such host");
  if (l.status != ARES_SUCCESS) return Error(what + ares_strerror(l.status));
  return l.addrs;
}

Result<std::vector<std::string>> LookupHost(const std::string& host, const std::string& server,
                                            std::chrono::milliseconds limit, const Context& ctx) {
  InitLibrary();
  auto deadline = std::chrono::steady_clock::now() + limit;

  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.timeout = static_cast<int>(std::max<long long>(limit.count() / 2, 100));
  opts.tries = 2;
  // A writable array, because opts.lookups is a plain char*.
  char lookups[] = "b";  // DNS only, never the hosts file
  opts.lookups = lookups;
  opts.ndomains = 0;
  ares_channel ch = nullptr;
  // c-ares reads a field of opts only when its bit is in the mask; without ARES_OPT_DOMAINS the
  // zero in ndomains would have no effect.
  int rc = ares_init_options(&ch, &opts,
                             ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS);
  if (rc != ARES_SUCCESS) return Error(std::string("lookup ") + host + ": " + ares_strerror(rc));

  // The server as an address with its port, so no name is ever resolved to
  // find it.
  ares_addr_port_node node{};
  // A list of one node, so no other server is asked.
  node.next = nullptr;
  node.udp_port = node.tcp_port = 53;
  // inet_pton takes a bare address: text with a port or a zone fails both tests and ends in the
  // error below.
  if (inet_pton(AF_INET, server.c_str(), &node.addr.addr4) == 1) {
    node.family = AF_INET;
  } else if (inet_pton(AF_INET6, server.c_str(), &node.addr.addr6) == 1) {
    node.family = AF_INET6;
  } else {
    ares_destroy(ch);
    return Error("lookup " + host + ": invalid DNS server address " + server);
  }
  rc = ares_set_servers_ports(ch, &node);
  if (rc != ARES_SUCCESS) {
    ares_destroy(ch);
    return Error(std::string("lookup ") + host + ": " + ares_strerror(rc));
  }

  Lookup l = Run(ch, host, ARES_AI_NOSORT, deadline, ctx);

  std::string what = "lookup " + host + " on " + server + ":53: ";
  // Here the wording alone separates a time-out from a cancellation; no error code is attached.
  if (l.status == ARES_ECANCELLED) return Error(what + (ctx.Cancelled() ? "cancelled" : "i/o timeout"));
  if (l.status != ARES_SUCCESS) return Error(what + ares_strerror(l.status));
  if (l.addrs.empty()) return Error(what + "no such host");
  return l.addrs;
}

}  // namespace qv::it_tools
