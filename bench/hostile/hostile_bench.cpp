// Two hostile inputs through the real modules, with the process's threads and
// resident memory from /proc before, at the peak and after, and the time:
//   1. 10,000 lookups of a name whose resolver never answers (a name server
//      on loopback that reads every query and answers none), from 100
//      callers at once, through system::Resolver;
//   2. 100,000 in-tunnel DNS queries whose section counts claim 65,535
//      entries with nothing behind them, through the TUN reader's answer
//      step (wireguard::dns::BuildAnswer).
//
//   hostile_bench [lookup limit ms]
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv/endian.h"
#include "qv/parallel.h"
#include "qv/system/system.h"
#include "qv/testkit/silent_listener.h"
#include "qv/wireguard/dns_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Status {
  long threads = 0, rss_kib = 0;
};

Status Read() {
  Status s;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> s.threads;
    else if (key == "VmRSS:") in >> s.rss_kib;
    else in.ignore(1 << 12, '\n');
  }
  return s;
}

// Runs fn while a sampler keeps the peak; prints one table row.
void Measure(const char* name, const std::function<std::string()>& fn) {
  Status before = Read(), peak = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      Status s = Read();
      peak.threads = std::max(peak.threads, s.threads);
      peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto t0 = Clock::now();
  std::string result = fn();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Status after = Read();
  // The sampler itself is one of the peak's threads.
  std::printf("| %s | %ld / %ld / %ld | %ld / %ld / %ld MiB | %.1f s | %s |\n", name, before.threads,
              peak.threads - 1, after.threads, before.rss_kib / 1024, peak.rss_kib / 1024, after.rss_kib / 1024, wall,
              result.c_str());
  std::fflush(stdout);
}

// An IPv4/UDP query for "app.corp" whose four counts are as given and whose
// sections hold the one question only.
std::vector<uint8_t> Query(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  std::vector<uint8_t> dns = {0x12, 0x34, 0x01, 0x00};
  for (uint16_t c : {qd, an, ns, ar}) dns.push_back(static_cast<uint8_t>(c >> 8)), dns.push_back(c & 0xff);
  for (const char* label : {"app", "corp"}) {
    dns.push_back(static_cast<uint8_t>(std::string(label).size()));
    dns.insert(dns.end(), label, label + std::string(label).size());
  }
  dns.insert(dns.end(), {0, 0, 1, 0, 1});
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  qv::StoreBE16(&p[2], static_cast<uint16_t>(28 + dns.size()));
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, "10.0.0.1", &p[12]);
  inet_pton(AF_INET, "10.0.0.53", &p[16]);
  qv::StoreBE16(&p[20], 5353);
  qv::StoreBE16(&p[22], 53);
  qv::StoreBE16(&p[24], static_cast<uint16_t>(8 + dns.size()));
  p.insert(p.end(), dns.begin(), dns.end());
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int limit_ms = argc > 1 ? std::atoi(argv[1]) : 100;
  std::printf("| input | threads before / peak / after | VmRSS before / peak / after | time | result |\n");
  std::printf("|---|---|---|---|---|\n");

  qv::testkit::SilentNameServer server;
  qv::system::ResolverOptions o;
  o.lookup_limit = std::chrono::milliseconds(limit_ms);
  o.dns_servers = "127.0.0.1:" + std::to_string(server.port);
  const qv::system::Resolver resolver(o);
  const std::string lookups = "10,000 lookups, resolver never answers, 100 callers, limit " +
                              std::to_string(limit_ms) + " ms";
  Measure(lookups.c_str(), [&] {
    std::atomic<int> timedOut{0}, other{0};
    qv::Error e = qv::RunBounded("bench-lookup", 10000, 100, [&](size_t i) {
      auto r = resolver.Lookup("n" + std::to_string(i) + ".hang.bench");
      (r.ok() || r.error().Code() != ETIMEDOUT ? other : timedOut)++;
    });
    return std::to_string(timedOut.load()) + " timed out, " + std::to_string(other.load()) + " other" +
           (e.ok() ? "" : ", " + e.Text());
  });

  const qv::wireguard::dns::DomainMap map = {{"app.corp", {"10.1.0.1"}}};
  Measure("100,000 in-tunnel DNS queries, counts of 65,535", [&] {
    const std::vector<std::vector<uint8_t>> packets = {Query(1, 65535, 65535, 65535), Query(65535, 0, 0, 0),
                                                       Query(65535, 65535, 65535, 65535)};
    int refused = 0;
    for (int i = 0; i < 100000; i++) {
      auto r = qv::wireguard::dns::BuildAnswer(packets[i % packets.size()], 4, map, [](const std::string&) {});
      if (!r.ok()) refused++;
    }
    return std::to_string(refused) + " refused as malformed, each passed on";
  });
  return 0;
}
