// --- Diagnosis and feedback methods --------------------------------------
// The network diagnosis streamed to the desktop client as each result comes
// in, the feedback upload with the service logs and the latest diagnosis,
// and whether a system proxy or another VPN is on. The last diagnosis is
// kept in diagnose_list_ / diagnose_time_.
#include <cctype>

#include "qv/diagnose/diagnose.h"
#include "qv/helper/base.h"
#include "qv/parallel.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"
#include "qv/system/system.h"
#include "qv/thread.h"
#include "qv/vpn/manager.h"

namespace qv::quorvane {

namespace {

constexpr auto kFeedbackReuse = std::chrono::seconds(1800);
constexpr int kFeedbackNoDiagnose = 2;
constexpr int kCodeNetwork = -1001;

// Stands in for the client's stream when nobody listens (the feedback's own
// diagnosis): every message is dropped.
class fakeStartNetworkDiagnoseServer final : public QuorVane_StartNetworkDiagnoseServer {
 public:
  bool Send(const ::server::DiagnoseItemInfo&) override { return true; }
  grpc::ServerContext* Context() override { return nullptr; }
};

void LogItem(const diagnose::Item& item) { QVLOG("Diagnose Item: {}", nlohmann::json(item).dump()); }

nlohmann::json SiteRow(const diagnose::AccessItem& a, bool done) {
  nlohmann::json j = {{"name", a.Name}, {"url", a.URL}, {"status", done ? 1 : 0}, {"success", a.Success}};
  if (!a.ErrorMsg.empty()) j["error"] = a.ErrorMsg;
  if (!a.IP.empty()) j["ip"] = a.IP;
  j["delay"] = a.Delay;
  j["jitter"] = a.Jitter;
  return j;
}

// Go's strconv.Atoi, 0 for anything that is not a decimal number.
int DecimalOrZero(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() > 10) return 0;
  long long v = 0;
  for (size_t k = i; k < s.size(); k++) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return 0;
    v = v * 10 + (s[k] - '0');
  }
  if (s[0] == '-') v = -v;
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
}

constexpr size_t kSiteWorkers = 16;  // sites checked at once

// Starts each function on a named thread and joins them all.
void RunAll(const char* name, std::vector<std::function<void()>> fns) {
  std::vector<Thread> started;
  for (auto& fn : fns) {
    auto t = Thread::Start(name, fn);
    if (t.ok()) started.push_back(std::move(*t));
    else fn();
  }
}

}  // namespace

diagnose::Checker QuorVane::diagnoseChecker() {
  diagnose::Options o = hooks_.diagnose.checks;
  o.ctx = stop_;
  // The list is fetched and the state copied under the VPN lock, so the
  // check never races a connect, a mode change or a close.
  o.vpn_snapshot = [this] {
    std::lock_guard lock(vpn_mu_);
    diagnose::VpnSnapshot s;
    s.list = vpnManager().GetVpnList(true);
    s.view = vpnManager().Read();
    s.sorted = vpnManager().SortList();
    return s;
  };
  return diagnose::Checker(std::move(o));
}

grpc::Status QuorVane::StartNetworkDiagnose(const ::server::DiagnoseRequest& req,
                                            QuorVane_StartNetworkDiagnoseServer* stream) {
  if (!req.url().empty()) {
    StartAdvanceDiagnose(req.url(), stream);
  } else {
    StartFullDiagnose(stream);
  }
  return grpc::Status::OK;
}

void QuorVane::StartFullDiagnose(QuorVane_StartNetworkDiagnoseServer* stream) {
  const diagnose::Checker checker = diagnoseChecker();
  // The call's send lock: one message on the stream at a time, and the site
  // table and the api item's success change only under it.
  Mutex send_mu;
  auto send = [stream](const std::string& id, const nlohmann::json& doc) {
    ::server::DiagnoseItemInfo m;
    m.set_id(id);
    m.set_data(doc.dump());
    (void)stream->Send(m);  // a client that has gone changes nothing
  };
  std::vector<diagnose::Item> slots(4);

  auto network = [&] {
    auto n = checker.CheckNetworkInterface();
    slots[0] = {"network", n.Success, nlohmann::json(n.Info)};
    nlohmann::json doc = n.Info;
    doc.erase("route_table");
    doc["os"] = system::GetOSName();
    LogItem(slots[0]);
    MutexLock lock(send_mu);
    send("network", doc);
  };
  auto proxy = [&] {
    auto p = checker.GetProxyInfo();
    slots[1] = {"proxy", !p.ProxyEnable && !p.VPNEnable, nlohmann::json(p)};
    LogItem(slots[1]);
    MutexLock lock(send_mu);
    send("proxy", {{"proxy_enable", p.ProxyEnable}, {"vpn_enable", p.VPNEnable}});
  };
  auto vpn = [&] {
    bool ok = false;
    auto v = checker.CheckVPN(ok);
    slots[2] = {"vpn", ok, nlohmann::json(v)};
    LogItem(slots[2]);
    MutexLock lock(send_mu);
    send("vpn", {{"success", ok}, {"error", v.ErrorMsg}});
  };
  auto api = [&] {
    diagnose::NetworkAPIInfo info = checker.GetNetworkAPIInfo();
    std::vector<diagnose::AccessItem*> sites;
    for (auto& a : info.Public) sites.push_back(&a);
    for (auto& a : info.Private) sites.push_back(&a);
    nlohmann::json table = {{"public_network", nlohmann::json::array()}, {"private_network", nlohmann::json::array()}};
    for (auto& a : info.Public) table["public_network"].push_back(SiteRow(a, false));
    for (auto& a : info.Private) table["private_network"].push_back(SiteRow(a, false));
    {
      MutexLock lock(send_mu);
      send("api", table);
    }
    bool success = !sites.empty();
    // A few sites at a time: each check runs its own probes and a trace,
    // so a list of thousands must not cost threads and sockets per site.
    Error e = RunBounded("diag-site", sites.size(), kSiteWorkers, [&](size_t i) {
      const bool is_public = i < info.Public.size();
      const size_t row = is_public ? i : i - info.Public.size();
      diagnose::AccessItem checked = *sites[i];
      checker.CheckStatus(checked);
      MutexLock lock(send_mu);
      *sites[i] = checked;
      if (!checked.Success) success = false;
      table[is_public ? "public_network" : "private_network"][row] = SiteRow(checked, true);
      send("api", table);
    }, stop_);
    if (!e.ok()) {
      QVLOGLN("diagnose sites:", e);
      success = false;
    }
    MutexLock lock(send_mu);
    slots[3] = {"api", success, nlohmann::json(info)};
    LogItem(slots[3]);
  };
  RunAll("diag-item", {network, proxy, vpn, api});

  Clock& clock = hooks_.diagnose.clock ? *hooks_.diagnose.clock : RealClock();
  MutexLock lock(diagnose_mu_);
  diagnose_list_ = std::move(slots);
  diagnose_time_ = clock.Mono();
}

void QuorVane::StartAdvanceDiagnose(std::string url, QuorVane_StartNetworkDiagnoseServer* stream) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "https://" + url;
  const diagnose::Checker checker = diagnoseChecker();
  nlohmann::json detail = {{"url", url}};
  auto send = [stream](const std::string& id, const nlohmann::json& doc) {
    ::server::DiagnoseItemInfo m;
    m.set_id(id);
    m.set_data(doc.dump());
    (void)stream->Send(m);
  };
  diagnose::DnsItem dns = checker.CheckDnsForUrl(url);
  detail["dns"] = dns;
  send("advance_dns", {{"success", dns.Success},
                       {"error", dns.ErrorMsg},
                       {"ip", dns.IP.empty() ? nlohmann::json(nullptr) : nlohmann::json(dns.IP)}});
  LogItem({"dns", dns.Success, nlohmann::json(dns)});
  diagnose::ApiItem api = checker.CheckApiForUrl(url, diagnose::kModeAdvance);
  detail["api"] = api;
  send("advance_api", {{"success", api.Success}, {"error", api.ErrorMsg}, {"delay", api.Delay}, {"jitter", api.Jitter}});
  LogItem({"api", api.Success, nlohmann::json(api)});
  MutexLock lock(diagnose_mu_);
  if (diagnose_list_.size() > 4) diagnose_list_.resize(4);
  diagnose_list_.push_back({"advance", dns.Success && api.Success, detail});
}

grpc::Status QuorVane::SendFeedback(grpc::ServerContext* ctx, const ::server::FeedbackRequest& req,
                                    ::server::CodeResponse* reply) {
  *reply = DoSendFeedback(&req, ctx);
  return grpc::Status::OK;
}

::server::CodeResponse QuorVane::DoSendFeedback(const ::server::FeedbackRequest* req, grpc::ServerContext* caller) {
  const int type = req ? DecimalOrZero(req->type()) : 0;
  if (type != kFeedbackNoDiagnose) {
    Clock& clock = hooks_.diagnose.clock ? *hooks_.diagnose.clock : RealClock();
    bool stale;
    {
      MutexLock lock(diagnose_mu_);
      stale = diagnose_list_.empty() || !diagnose_time_ || clock.Mono() - *diagnose_time_ > kFeedbackReuse;
    }
    if (stale) {
      fakeStartNetworkDiagnoseServer nobody;
      StartFullDiagnose(&nobody);
    }
  }
  std::vector<diagnose::Item> list;
  {
    MutexLock lock(diagnose_mu_);
    list = diagnose_list_;
  }
  net::Feedback f;
  f.type = type;
  f.user_text = req ? req->message() : "";
  f.success = true;
  if (!list.empty()) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : list) {
      items.push_back(item);
      f.success = f.success && item.Success;
    }
    f.diagnose = items.dump();
    if (f.success) f.info = diagnoseChecker().Translate("diagnose.sum.title.success");
  }
  {
    std::lock_guard lock(vpn_error_mu_);
    f.result = vpn_error_;
  }
  f.paths = {hooks_.diagnose.log_dir ? hooks_.diagnose.log_dir() : helper::LogDir(), req ? req->logdir() : ""};
  if (caller && hooks_.diagnose.caller_uid) f.caller = hooks_.diagnose.caller_uid(caller);
  net::Reply r = hooks_.diagnose.send_feedback ? hooks_.diagnose.send_feedback(stop_, f) : net::SendFeedback(stop_, f);
  ::server::CodeResponse out;
  if (r.resp) {
    out.set_code(r.resp->Code);
    out.set_message(r.resp->Message);
  } else {
    QVLOGLN("sendFeedback error:", r.err);
    out.set_code(kCodeNetwork);
    out.set_message(diagnoseChecker().Translate("request.network.error"));
  }
  return out;
}

grpc::Status QuorVane::GetProxyInfo(grpc::ServerContext*, const ::server::EmptyRequest&, ::server::ProxyInfo* reply) {
  auto p = diagnoseChecker().GetProxyInfo();
  reply->set_proxyenable(p.ProxyEnable);
  reply->set_vpnenable(p.VPNEnable);
  return grpc::Status::OK;
}

}  // namespace qv::quorvane
