// Requests per second of the agent's management-server client against the
// stand-in server, beside curl fetching the same address the same number of
// times on one connection, in one run.
//
//   remote_bench [requests]   (default 2000)
#include <chrono>
#include <set>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/g/context.h"
#include "qv/mgmtserver/stand_in.h"

namespace r = qv::agent::bridge::remote;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 2000;
  qv::mgmtserver::StandIn server;
  if (!server.ok()) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  const std::string path = "/api/esec/authn/device_token";
  server.Reply(path, {{"json", {{"code", 0}, {"data", "token"}}}});
  qv::agent::g::ParentProcCtx pc;
  pc.Domain = server.BaseURL();
  pc.QuorVaneVersion = "2.0.10";
  (void)qv::agent::g::SwapParentProcCtx(pc);
  auto bridge = r::NewRemoteAPIBridge({server.CAText()});

  auto t0 = Clock::now();
  int failed = 0;
  for (int i = 0; i < n; ++i) failed += bridge->FetchDeviceToken(qv::Context::Background()).ok() ? 0 : 1;
  double ours = n / std::chrono::duration<double>(Clock::now() - t0).count();

  // curl: one process, every address on its command line, one connection.
  std::string url = server.BaseURL() + path + "?" + r::CommonQuery("2.0.10", 0, "", "");
  std::string cmd = "curl -s --cacert " + server.CAPath();
  for (int i = 0; i < n; ++i) cmd += " -o /dev/null '" + url + "'";
  t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double curl = n / std::chrono::duration<double>(Clock::now() - t0).count();

  std::set<int> conns;
  for (const auto& rec : server.Records(path)) conns.insert(rec["conn"].get<int>());
  std::printf("requests %d\nours  %.0f req/s (%d failed)\ncurl  %.0f req/s (exit %d)\nconnections used in all: %zu\n", n,
              ours, failed, curl, rc, conns.size());
  return failed == 0 ? 0 : 1;
}
