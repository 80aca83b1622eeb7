#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qv/diagnose/diagnose.h"
#include "qv/gotext.h"
#include "qv/helper/convert.h"
#include "qv/i18n/i18n.h"
#include "qv/process/process.h"
#include "qv/process/tools.h"
#include "qv/service/logger.h"
#include "qv/thread.h"
#include "qv/utils/hostsfile.h"
#include "qv/utils/tracelib.h"

namespace qv::diagnose {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Go's %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i];
  return out + "]";
}

AccessItem Site(const std::string& name, const std::string& url) {
  AccessItem a;
  a.Name = name;
  a.URL = url;
  return a;
}

const char* StatusName(int status) {
  switch (status) {
    case 0: return "Disconnected";
    case 1: return "Connecting";
    case 2: return "Connected";
    case 3: return "Disconnecting";
    case 4: return "Reasserting";
    default: return "";
  }
}

// Runs fns at once, each on a named thread, and waits for all; one that
// cannot get a thread runs on the caller's.
void All(const char* name, const std::vector<std::function<void()>>& fns) {
  std::vector<Thread> started;
  for (const auto& fn : fns) {
    auto t = Thread::Start(name, fn);
    if (t.ok()) {
      started.push_back(std::move(*t));
    } else {
      fn();
    }
  }
}

}  // namespace

Checker::Checker(Options options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = &RealClock();
  if (!o_.network_info) o_.network_info = [] { return system::GetNetworkInfo(); };
  if (o_.hosts_path.empty()) o_.hosts_path = hostsfile::HostsPath();
  if (!o_.site_list) o_.site_list = [](const Context& ctx) { return net::GetDiagnoseList(ctx); };
  if (!o_.gateway_client)
    o_.gateway_client = [](const std::string& host, int port, int limit) { return net::CreateVpnHttpClient(host, port, limit); };
  if (!o_.dns64) o_.dns64 = [r = o_.resolver](const std::string& a) { return r.DNS64(a); };
  if (!o_.trace) o_.trace = [r = o_.resolver](const std::string& host) {
    tracelib::TraceOptions to;
    to.resolver = r;
    return tracelib::RunTraceHost(host, to);
  };
  if (!o_.translate) o_.translate = [](const std::string& key) { return i18n::Value(key); };
}

std::string Checker::Translate(const std::string& key) const { return o_.translate(key); }

Checker::Network Checker::CheckNetworkInterface() const {
  Network n;
  n.Info = o_.network_info();
  std::ifstream in(o_.hosts_path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) n.Info.Hosts = text.str();
  }
  n.Success = n.Info.Online;
  return n;
}

ProxyInfo Checker::GetProxyInfo() const {
  // Each line is a shell line of its own, under the time limit; a tool that
  // hangs counts as a failed line.
  auto run = [this](const std::string& line) -> Result<std::string> {
    process::Command c;
    c.program = "/bin/bash";
    c.args = {"-c", line};
    c.env = process::ToolEnvironment();
    c.timeout = o_.command_limit;
    auto r = process::Run(c);
    if (!r.ok()) return r.error();
    if (r->timedOut) return Error("command timed out: " + line);
    if (Error e = process::ExitError(r->status); !e.ok()) return e;
    return r->out;
  };
  const std::string scutil = process::ToolCommand("/usr/sbin/scutil");
  ProxyInfo p;
  p.ProxyEnable = run(scutil + " --proxy | grep \"Enable : 1\"").ok();
  p.VPNEnable = run("scutil --nc list | awk '{print $2}' | grep \"Connected\"").ok();
  if (auto settings = run(scutil + " --proxy"); settings.ok()) p.Info = helper::StringToMap(*settings);
  return p;
}

VpnItem Checker::CheckVPN(bool& success) const {
  VpnItem v;
  VpnSnapshot snap;
  if (o_.vpn_snapshot) {
    snap = o_.vpn_snapshot();
    if (!snap.list.ok()) {
      v.Error = snap.list.err.Text();
      v.ErrorMsg = Translate("diagnose.vpn.emptylist.error");
    }
  }
  for (const vpn::Item& node : snap.view.AllNodes)
    v.List.push_back({std::to_string(node.Id), node.Name, GoDuration(node.TimeDelay)});
  v.Status = StatusName(snap.view.Status);
  v.Mode = vpn::ModeName(snap.view.Mode);

  std::optional<vpn::Item> gw;
  if (snap.view.Status == vpn::kConnected && snap.view.ConnectedItem) gw = snap.view.ConnectedItem;
  else if (snap.view.SelectedItem) gw = snap.view.SelectedItem;
  else if (!snap.sorted.empty()) gw = snap.sorted.front();
  else if (snap.view.ConnectedItem) gw = snap.view.ConnectedItem;
  if (!gw) {
    if (v.Error.empty()) {
      v.Error = "diagnose.vpn.emptylist.error";
      v.ErrorMsg = Translate(v.Error);
    }
    success = false;
    return v;
  }
  v.Server = gw->Name;
  std::string host = o_.dns64(gw->Ip);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string probe = "https://" + host + ":" + std::to_string(gw->VpnPort);
  // Each task writes its own fields; only the ping writes the error, and
  // only when the list request left none.
  All("diag-vpn", {
                      [&] { v.Telnet = CheckTelnet(probe); },
                      [&] { v.TraceRoute = CheckTraceroute(probe); },
                      [&] {
                        const auto start = o_.clock->Mono();
                        net::HttpClient c = o_.gateway_client(host, gw->ApiPort, gw->Timeout);
                        net::Reply r = net::Get(o_.ctx, c, "/vpn/ping");
                        v.HTTP = GoDuration(o_.clock->Mono() - start);
                        if (!r.ok() && v.Error.empty()) {
                          v.Error = r.err.Text();
                          v.ErrorMsg = Translate(Lower(v.Error).find("timeout") != std::string::npos ? "diagnose.vpn.timeout"
                                                                                                     : "diagnose.vpn.failed");
                        }
                      },
                  });
  success = v.Error.empty();
  return v;
}

NetworkAPIInfo Checker::GetNetworkAPIInfo() const {
  NetworkAPIInfo info;
  auto list = o_.site_list(o_.ctx);
  if (!list.ok()) {
    QVLOGLN("GetDiagnoseList error:", list.error());
    for (const auto& [key, url] : o_.builtin_sites) info.Public.push_back(Site(Translate(key), url));
    return info;
  }
  for (const auto& s : list->Public) info.Public.push_back(Site(s.Name, s.URL));
  if (list->PrivateEnable)
    for (const auto& s : list->Private) info.Private.push_back(Site(s.Name, s.URL));
  return info;
}

void Checker::CheckStatus(AccessItem& item) const {
  DnsItem dns = CheckDnsForUrl(item.URL);
  ApiItem api = CheckApiForUrl(item.URL, kModeSites);
  item.IP = dns.IP;
  item.DNS = dns.Time;
  item.Delay = api.Delay;
  item.Jitter = api.Jitter;
  item.Telnet = api.Telnet;
  item.TraceRoute = api.TraceRoute;
  item.Success = dns.Success && api.Success;
  if (!dns.Success) {
    item.Error = dns.Error;
    item.ErrorMsg = dns.ErrorMsg;
  } else if (!api.Success) {
    item.Error = api.Error;
    item.ErrorMsg = api.ErrorMsg;
  }
}

DnsItem Checker::CheckDnsForUrl(const std::string& url) const {
  DnsItem d;
  auto u = ParseURL(url);
  if (!u.ok()) {
    d.Error = u.error().Text();
    d.ErrorMsg = Translate("diagnose.url.recognize.error");
    return d;
  }
  d.Domain = u->host;
  const auto start = o_.clock->Mono();
  auto addrs = o_.resolver.Lookup(d.Domain, o_.ctx);
  if (!addrs.ok()) {
    d.Error = addrs.error().Text();
    d.ErrorMsg = Translate(addrs.error().Code() == ETIMEDOUT ? "diagnose.dns.timeout" : "diagnose.dns.failed");
    QVLOG("{} dns resolve error: {}\n", d.Domain, d.Error);
    return d;
  }
  d.Success = true;
  d.Time = GoDuration(o_.clock->Mono() - start);
  d.IP = *addrs;
  QVLOG("{} dns resolve result: {}, time: {}\n", d.Domain, ListText(d.IP), d.Time);
  return d;
}

ApiItem Checker::CheckApiForUrl(const std::string& url, int mode) const {
  ApiItem a;
  a.URL = url;
  std::vector<std::string> errors;
  bool answered = false;
  All("diag-api", {
                      [&] {
                        std::vector<std::chrono::nanoseconds> times;
                        for (int i = 0; i < 3; i++) {
                          const auto start = o_.clock->Mono();
                          // A client of its own for each request: no cookies,
                          // no management parameters, never a body.
                          net::HttpClient c;
                          c.transport = net::Transport::kCommon;
                          c.timeout = o_.request_limit;
                          c.headers.emplace_back("User-Agent", net::GetUserAgent());
                          net::RawRequest req;
                          req.method = "GET";
                          req.url = url;
                          auto r = net::Do(o_.ctx, c, req);
                          if (!r.ok()) {
                            errors.push_back(r.error().Text());
                            return;
                          }
                          times.push_back(o_.clock->Mono() - start);
                        }
                        int64_t sum = 0;
                        for (auto t : times) sum += t.count();
                        const int64_t mean = sum / 3;
                        int64_t dev = 0;
                        for (auto t : times) dev += std::llabs(t.count() - mean);
                        a.Delay = sum / 3000000;
                        a.Jitter = dev / 3000000;
                        answered = true;
                      },
                      [&] { a.Telnet = CheckTelnet(url); },
                      [&] { a.TraceRoute = CheckTraceroute(url); },
                  });
  if (!answered) {
    a.Error = ListText(errors);
    if (mode == kModeSites) {
      a.ErrorMsg = Translate(Lower(a.Error).find("timeout") != std::string::npos ? "diagnose.api.timeout"
                                                                                 : "diagnose.api.failed");
    } else if (mode == kModeAdvance) {
      a.ErrorMsg = Translate("diagnose.advance.api.failed");
    }
  }
  a.Success = answered;
  return a;
}

std::string Checker::CheckTraceroute(const std::string& url) const {
  auto u = ParseURL(url);
  if (!u.ok() || u->host.empty()) return "Can't parse url: " + url;
  return o_.trace(u->host);
}

}  // namespace qv::diagnose
