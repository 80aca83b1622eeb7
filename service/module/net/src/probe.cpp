#include "qv/net/probe.h"

#include "qv/net/http_client.h"
#include "qv/system/system.h"
#include "qv/utils/ping.h"

namespace qv::net {

Delay Ping(const std::string& address) {
  ping::PingResult r = ping::SendPing(address, 1000, 16);
  return {std::chrono::milliseconds(r.ms), r.err};
}

Delay HTTPPing(const Context& ctx, const system::Resolver& resolver, const std::string& address, int port,
               std::chrono::milliseconds limit) {
  std::string host = resolver.DNS64(address);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  HttpClient c = CreateVpnHttpClient(host, port, 2);
  c.timeout = limit;
  auto start = std::chrono::steady_clock::now();
  Reply r = Get(ctx, c, "/vpn/ping");
  if (!r.ok()) return {limit, r.err};
  return {(std::chrono::steady_clock::now() - start) / 4, Error()};
}

}  // namespace qv::net
