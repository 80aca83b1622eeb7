// Runs one tunnel of the protocol device alone: creates utunN, applies a
// configuration text, brings the device up and prints the tunnel events,
// until SIGINT or SIGTERM.
//
//   wgdriver --config FILE [--mode 0|1|2] [--version v1|v2] [--name utun]
//            [--mtu 1420] [--level 3] [--dns-map FILE] [--workers N]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "qv/wireguard/device.h"
#include "qv/wireguard/dns_proxy.h"
#include "qv/wireguard/eventdispatcher.h"
#include "qv/wireguard/noise.h"
#include "qv/wireguard/peer.h"
#include "qv/wireguard/uapi.h"

namespace {

struct Options {
  std::string config, version = "v1", name = "utun", dnsMap;
  int mode = 0, mtu = 1420, level = 3, workers = 0;
};

int Usage() {
  std::cerr << "usage: wgdriver --config FILE [--mode 0|1|2] [--version v1|v2] [--name utun] [--mtu N]"
               " [--level 0-3] [--dns-map FILE] [--workers N]\n";
  return 2;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    try {
      if (a == "--config") o.config = v;
      else if (a == "--version") o.version = v;
      else if (a == "--name") o.name = v;
      else if (a == "--dns-map") o.dnsMap = v;
      else if (a == "--mode") o.mode = std::stoi(v);
      else if (a == "--mtu") o.mtu = std::stoi(v);
      else if (a == "--level") o.level = std::stoi(v);
      else if (a == "--workers") o.workers = std::stoi(v);
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return !o.config.empty();
}

// "name addr addr ..." per line.
std::shared_ptr<const qv::wireguard::dns::DomainMap> ReadDnsMap(const std::string& path) {
  auto m = std::make_shared<qv::wireguard::dns::DomainMap>();
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string name, addr;
    if (!(in >> name)) continue;
    auto& list = (*m)[name];
    while (in >> addr) list.push_back(addr);
  }
  return m;
}

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) return Usage();
  std::ifstream cf(o.config);
  if (!cf) {
    std::cerr << "cannot read " << o.config << "\n";
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(cf)), {});

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads made from here on inherit the mask

  qv::wireguard::InitProtocol(o.version);
  namespace ed = qv::eventdispatcher;
  for (const char* name : {ed::kHandshakeComplete, ed::kTunDown, ed::kNetworkDown, ed::kNetworkUp})
    ed::SharedDispatcher().AddEventListener(name, ed::NewEventListener([](const ed::Event& e) { Print("EVENT " + e.Name); }));

  auto tunDev = qv::tun::CreateTUN(o.name, o.mtu);
  if (!tunDev.ok()) {
    std::cerr << "CreateTUN: " << tunDev.error().Text() << "\n";
    return 1;
  }
  std::string ifname = (*tunDev)->Name().value_or("?");
  auto sink = [](std::string_view line) {
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  auto log = qv::wireguard::NewLogger(sink, o.level, "(" + ifname + ") ");
  auto dev = qv::wireguard::NewDevice(std::move(*tunDev), log, o.mode, qv::RealClock(),
                                      static_cast<unsigned>(std::max(0, o.workers)));
  if (!dev.ok()) {
    std::cerr << "NewDevice: " << dev.error().Text() << "\n";
    return 1;
  }
  if (!o.dnsMap.empty()) {
    (*dev)->SetSplitDynamicDomain(ReadDnsMap(o.dnsMap));
    (*dev)->SetDnsProxy(true);
  }
  qv::wireguard::IpcHandleReader(**dev, text);
  (*dev)->Up();
  {
    // As tunnel control does after a start: a keepalive starts the handshake.
    (*dev)->ForEachPeer([](qv::wireguard::Peer& peer) { peer.SendKeepalive(); });
  }
  Print("TUN " + ifname);

  int sig = 0;
  sigwait(&set, &sig);
  (*dev)->Close();
  Print("CLOSED");
  return 0;
}
