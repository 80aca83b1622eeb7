/*
 * Runs the life of a VPN tunnel: fetches and ranks the gateway list, asks a gateway for tunnel
 * parameters, starts WireGuard with them, then tracks status and traffic and reports to the
 * gateway until the tunnel closes. Connect walks the candidates through ConnectToItem, which goes
 * from RequestTunnel to TunnelParameters to ConnectWithVPNInfo and then waits for the handshake
 * that TunnelEvent signals. A close request, a lost tunnel and a refused report all end in
 * CloseTunnel. Shared state sits behind mu_, which is released before network calls, calls into
 * the tunnel and Close; vpn_stop_ ends the background loops of the current tunnel.
 */
#include "qv/vpn/manager.h"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "qv/helper/cipher.h"
#include "qv/i18n/i18n.h"
#include "qv/net/api.h"
#include "qv/net/probe.h"
#include "qv/net/response.h"
#include "qv/parallel.h"
#include "qv/service/logger.h"
#include "qv/system/system.h"
#include "qv/wireguard/dns_proxy.h"

namespace qv::vpn {
namespace {

std::atomic<Manager*> shared_manager{nullptr};

// RequestTunnel answers this code with a fresh key pair and another try.
constexpr int kCodeKeyInUse = 1010;
// As the answer to a running report, this code makes ReportVpnStatus close the tunnel.
constexpr int kCodeRefused = 1000;
// Makes GetVpnList drop the cached gateways; other failures leave them in place.
constexpr int kCodeListGone = 115017;
constexpr size_t kPingWorkers = 16;  // gateways pinged at once
// With one of these codes Connect returns the reply at once instead of trying the next candidate.
constexpr int kStopCodes[] = {101, 3002, 3015};
// The tunnel events the status handler follows, in registration order.
constexpr std::string_view kStatusEvents[] = {wireguard::kHandshakeComplete, wireguard::kTunDown,
                                              wireguard::kNetworkDown,       wireguard::kNetworkUp,
                                              wireguard::kRouteDown,         wireguard::kRouteUp};

// A colon marks an IPv6 literal, which needs brackets before a port can follow: "::1" becomes
// "[::1]", while a name or IPv4 address passes unchanged.
std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// `ip_mask` as a decimal number; text that is not one gives 0.
int MaskBits(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// A missing or non-numeric field reads as 0. For "mode" that matters: a gateway without it counts
// as Mode 0 and is offered for both split and full.
int IntField(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = net::FindKey(j, key);
  if (!v || !v->is_number()) return 0;
  return v->get<int>();
}

std::string StrField(const nlohmann::json& j, std::string_view key) {
  std::string out;
  (void)net::TextField(j, key, out);  // a wrong type leaves it empty
  return out;
}

}  // namespace

// Reads "name=value,name=value" in milliseconds, apart from key_retries, which is a count. Values
// go into a copy, so t is untouched unless the whole text parses. For example
// "list_fresh=0,key_retries=3" sets both. A repeated name takes its last value, and names not
// mentioned keep what t held.
Error ParseManagerTimings(std::string_view text, ManagerTimings& t) {
  ManagerTimings out = t;
  // The pointers lead into the local copy, not into t.
  const std::pair<std::string_view, std::chrono::milliseconds*> fields[] = {
      {"handshake_wait", &out.handshake_wait}, {"handshake_wait_fallback", &out.handshake_wait_fallback},
      {"report_period", &out.report_period},   {"stats_period", &out.stats_period},
      {"delayed_report", &out.delayed_report}, {"list_fresh", &out.list_fresh},
      {"list_measure", &out.list_measure}};
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // One trailing comma is accepted because the rest is then empty and the loop ends; a leading
    // or doubled comma yields an empty item and fails below.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Error("timing without a value: " + std::string(item));
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    int v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars accepts a minus sign and stops at the first foreign character, hence the separate
    // checks on sign and end position.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < 0 || v > 3600000)
      return Error("timing " + std::string(name) + ": not a number from 0 to 3600000");
    if (name == "key_retries") {
      if (v < 1 || v > 10) return Error("timing key_retries: not a count from 1 to 10");
      out.key_retries = v;
      continue;
    }
    auto f = std::find_if(std::begin(fields), std::end(fields), [&](const auto& p) { return p.first == name; });
    if (f == std::end(fields)) return Error("unknown timing " + std::string(name));
    // A period of zero would spin its loop.
    if (v == 0 && name != "list_fresh" && name != "delayed_report")
      return Error("timing " + std::string(name) + " must not be zero");
    *f->second = std::chrono::milliseconds(v);
  }
  t = out;
  return Error();
}

Error ManagerTimingsFromEnvironment(ManagerTimings& t) {
  const char* env = std::getenv("QUORVANE_VPN_TIMINGS");
  // Unset and empty both mean that the timings in t stay as they are.
  if (env == nullptr || *env == '\0') return Error();
  if (Error e = ParseManagerTimings(env, t); !e.ok()) return e.Wrap("QUORVANE_VPN_TIMINGS");
  return Error();
}

Manager* ShareManager() { return shared_manager.load(); }

std::string ModeName(int mode) { return mode == 0 ? "Split" : mode == 1 ? "Full" : ""; }

// Fails just for an entry that is not an object; missing or mistyped fields fall back to 0 or an
// empty string.
Result<Item> ItemFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error("gateway entry is not an object");
  Item it;
  it.Id = IntField(j, "id");
  it.Name = StrField(j, "name");
  it.DisplayName = StrField(j, "display_name");
  it.Icon = StrField(j, "icon");
  it.Ip = StrField(j, "ip");
  it.VpnPort = IntField(j, "vpn_port");
  it.ApiPort = IntField(j, "api_port");
  it.ProtocolMode = IntField(j, "protocol_mode");
  it.Timeout = IntField(j, "timeout");
  it.Mode = IntField(j, "mode");
  return it;
}

std::string WGKeyPair::PublicKey() const {
  return helper::Base64Encode(std::string_view(reinterpret_cast<const char*>(publicKey.data()), 32));
}
std::string WGKeyPair::PricateKey() const {
  return helper::Base64Encode(std::string_view(reinterpret_cast<const char*>(privateKey.data()), 32));
}

// Makes an X25519 key pair: random private bytes, clamped, with the public key derived from them.
Result<WGKeyPair> GenerateKeyPair() {
  WGKeyPair kp;
  size_t got = 0;
  while (got < kp.privateKey.size()) {
    ssize_t n = ::getrandom(kp.privateKey.data() + got, kp.privateKey.size() - got, 0);
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // it already has.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError("random source", errno);
    got += static_cast<size_t>(n);
  }
  // Clamping for Curve25519 clears the low three bits of the first byte and fixes the top two bits
  // of the last one: 0xFF becomes 0xF8 in byte 0, and 0x00 becomes 0x40 in byte 31. It must
  // precede the derivation so that the stored private key is the one in use.
  kp.privateKey[0] &= 0xF8;
  kp.privateKey[31] = (kp.privateKey[31] & 0x7F) | 0x40;
  if (crypto_scalarmult_curve25519_base(kp.publicKey.data(), kp.privateKey.data()) != 0)
    return Error("public key from private key");
  return kp;
}

// A gateway's Mode is 0 for both uses, 1 for split and 2 for full, so a Mode 0 entry lands in both
// lists. An entry with another value lands in neither.
std::pair<std::vector<Item>, std::vector<Item>> ClassifyList(const std::vector<Item>& list) {
  std::vector<Item> split, full;
  for (auto& it : list) {
    if (it.Mode == 0 || it.Mode == 1) split.push_back(it);
    if (it.Mode == 0 || it.Mode == 2) full.push_back(it);
  }
  return {split, full};
}

// Picks the first three usable gateways, keeping the order of the input. The two numberings
// differ: the mode argument is 0 for split and 1 for full, while a gateway's Mode is 1 for split
// and 2 for full. With mode 1, gateways of Mode 1, 0, 2 yield the last two.
std::vector<Item> AutoCandidates(const std::vector<Item>& sorted, int mode) {
  std::vector<Item> out;
  for (auto& it : sorted) {
    if (out.size() == 3) break;
    if (it.Mode == 0 || (it.Mode == 1 && mode == 0) || (it.Mode == 2 && mode == 1)) out.push_back(it);
  }
  return out;
}

std::string AnswerAddress(const std::string& route_text) { return route_text.substr(0, route_text.find('/')); }

// connecting_ is derived from life_, so life_ must be declared first in the class. vpn_stop_ hangs
// from the background context instead: cancelling life_ does not end the stats and report loops,
// CloseTunnel does.
Manager::Manager(ManagerOptions options)
    : opts_(std::move(options)),
      life_(Context::Background().Child()),
      connecting_(life_.Child()),
      vpn_stop_(Context::Background().Child()) {
  shared_manager.store(this);
}

Manager::~Manager() {
  // Cancelled first, so that list, connect and report requests made under life_ do not hold up the
  // teardown.
  life_.Cancel();
  bool tunnel_up = false;
  {
    std::lock_guard lock(mu_);
    tunnel_up = wg_ != nullptr;
  }
  // An owner that closed us already has heard "VPN Disconnected" once.
  if (tunnel_up) Close();
  // Comes after Close(), which itself still starts a task for the closing report.
  tasks_.Close();
  Manager* self = this;
  // Clears the shared pointer only if it still names this object; a manager constructed later has
  // already replaced it.
  shared_manager.compare_exchange_strong(self, nullptr);
}

void Manager::Go(std::string name, std::function<void()> fn) { tasks_.Go(std::move(name), std::move(fn)); }

// Copies all the fields under one lock, so a caller sees status, statistics and nodes from the
// same moment.
Manager::View Manager::Read() {
  std::lock_guard lock(mu_);
  return View{status_, mode_, stats_, error_, info_, connected_item_, selected_item_, all_nodes_};
}

// Stores the mode for the next connect without touching a running tunnel. ChangeMode returns early
// when the mode is already equal, so calling this first would keep it from switching the tunnel.
void Manager::SetMode(int mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

// Hands the pending message over once; the next call gets an empty string until a new error is
// stored.
std::string Manager::TakeError() {
  std::lock_guard lock(mu_);
  return std::exchange(error_, "");
}

// Returns false and drops the message unless the tunnel is connected or reasserting.
bool Manager::SetErrorWhileUp(std::string message) {
  std::lock_guard lock(mu_);
  if (status_ != kConnected && status_ != kReasserting) return false;
  error_ = std::move(message);
  return true;
}

// Serves from the cache while the list is fresh, otherwise fetches, measures and then replaces it.
// A malformed entry rejects the whole answer and leaves the old list and its time unchanged.
net::Reply Manager::GetVpnList(bool force) {
  {
    std::lock_guard lock(mu_);
    // Without an earlier fetch the age is set to list_fresh itself, which fails the "younger than"
    // test below and forces a request. A negative age does the same.
    auto age = list_time_ ? opts_.clock.Mono() - *list_time_ : opts_.timings.list_fresh;
    if (!force && !all_nodes_.empty() && age >= std::chrono::nanoseconds(0) && age < opts_.timings.list_fresh)
      return net::Reply{net::Response{}, Error()};
  }
  net::Reply r = net::Get(life_, opts_.management_client(), "/api/vpn/list");
  if (!r.ok()) {
    if (r.resp && r.resp->Code == kCodeListGone) {
      std::lock_guard lock(mu_);
      all_nodes_.clear();
    }
    return r;
  }
  std::vector<Item> list;
  if (r.resp && r.resp->Data) {
    if (!r.resp->Data->is_array()) return net::Reply{r.resp, Error("vpn list: data is not a list")};
    for (auto& j : *r.resp->Data) {
      auto it = ItemFromJson(j);
      if (!it.ok()) return net::Reply{r.resp, it.error().Wrap("vpn list")};
      list.push_back(*it);
    }
  }
  MeasureList(list);
  {
    std::lock_guard lock(mu_);
    // The time is taken after measuring, so slow pings do not use up the freshness period.
    list_time_ = opts_.clock.Mono();
    all_nodes_ = list;
  }
  // An empty list has already been stored at this point, so the old gateways are gone although an
  // error is returned.
  if (list.empty()) return net::Reply{r.resp, Error(i18n::Value("vpn.list.empty"))};
  return r;
}

void Manager::MeasureList(std::vector<Item>& list) {
  const auto until = opts_.clock.Mono() + opts_.timings.list_measure;
  // Each ping writes only its own gateway's delay, in a list not yet shared.
  Error e = RunBounded("vpn-ping", list.size(), kPingWorkers, [&](size_t i) {
    Item& it = list[i];
    // Two seconds is the delay of a gateway that was not reached: it stays when the ping fails,
    // reports zero, or is not begun before the deadline. The deadline check keeps new pings from
    // starting but does not interrupt running ones.
    it.TimeDelay = std::chrono::seconds(2);
    if (opts_.clock.Mono() >= until) return;
    net::Delay d = opts_.ping(life_, opts_.resolver, it.Ip, it.ApiPort);
    if (d.err.ok() && d.delay.count() != 0) it.TimeDelay = d.delay;
  }, life_);
  if (!e.ok()) {
    QVLOGLN("measure vpn list:", e);
    // Partial measurements would favour whichever gateways happened to be pinged, so all get the
    // same delay and the stable sort in SortList keeps the server's order.
    for (auto& it : list) it.TimeDelay = std::chrono::seconds(2);
  }
}

// Sorts the stored list itself, so Read shows the new order too. Gateways with equal delays keep
// their relative order.
std::vector<Item> Manager::SortList() {
  std::lock_guard lock(mu_);
  std::stable_sort(all_nodes_.begin(), all_nodes_.end(),
                   [](const Item& a, const Item& b) { return a.TimeDelay < b.TimeDelay; });
  return all_nodes_;
}

// An id below 1 means automatic choice among up to three candidates; otherwise the id must be in
// the stored list, so GetVpnList has to have filled it. Success is a reply with neither response
// nor error.
net::Reply Manager::Connect(int32_t id, const std::string& otp, const std::string& zone) {
  QVLOGLN("Connect vpn:", id, zone);
  Context ctx = life_.Child();
  {
    std::lock_guard lock(mu_);
    // Close cancels the context stored here, which is how it reaches an attempt already under way.
    connecting_ = ctx;
  }
  std::vector<Item> candidates;
  if (id < 1) {
    int mode;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
      selected_item_.reset();
    }
    candidates = AutoCandidates(SortList(), mode);
    // Nothing connected is a failure the user must see.
    if (candidates.empty()) return net::Reply{std::nullopt, Error(i18n::Value("vpn.list.empty"))};
  } else {
    std::lock_guard lock(mu_);
    auto it = std::find_if(all_nodes_.begin(), all_nodes_.end(), [id](const Item& i) { return i.Id == id; });
    if (it == all_nodes_.end()) return net::Reply{std::nullopt, Error(i18n::Value("vpn.item.notfound"))};
    selected_item_ = *it;
    candidates = {*it};
  }
  net::Reply last;
  for (auto& c : candidates) {
    Attempt a = ConnectToItem(ctx, c, otp);
    if (a.reply.ok() && a.tunnel_err.ok()) return net::Reply{std::nullopt, Error()};
    if (ctx.Cancelled()) return a.reply.ok() ? net::Reply{std::nullopt, a.tunnel_err} : a.reply;  // closed meanwhile
    if (a.reply.resp && std::find(std::begin(kStopCodes), std::end(kStopCodes), a.reply.resp->Code) != std::end(kStopCodes))
      return a.reply;
    // An Attempt carries two errors. tunnel_err without a server response is a local failure, such
    // as WireGuard not starting, and ends the search; an error in reply, such as a handshake
    // timeout, lets the loop go on to the next gateway.
    if (!a.reply.resp && !a.tunnel_err.ok()) return net::Reply{std::nullopt, a.tunnel_err};
    last = a.reply;
  }
  return last;
}

// Takes one gateway from key exchange to a completed handshake, then starts the periodic reports.
Manager::Attempt Manager::ConnectToItem(const Context& ctx, const Item& item, const std::string& otp) {
  // Runs on each return path. If the attempt ended without a tunnel, for instance because the
  // gateway refused the request, Read must not go on showing a connected gateway.
  struct ClearItem {
    Manager* m;
    ~ClearItem() {
      std::lock_guard lock(m->mu_);
      if (m->status_ == kDisconnected) m->connected_item_.reset();
    }
  } clear_item{this};
  int mode;
  {
    std::lock_guard lock(mu_);
    error_.clear();
    connected_item_ = item;
    mode = mode_;
  }
  QVLOG("Connect Vpn: {{Id:{} Name:{} Ip:{} VpnPort:{} ApiPort:{} ProtocolMode:{} Mode:{}}} Mode: {}\n", item.Id,
        item.Name, item.Ip, item.VpnPort, item.ApiPort, item.ProtocolMode, item.Mode, ModeName(mode));
  // On an IPv6-only network the API is reached by the synthesised address;
  // the tunnel keeps the listed one and makes its own DNS64 step.
  std::string api_ip = opts_.resolver.DNS64(item.Ip);
  {
    std::lock_guard lock(mu_);
    connect_api_ip_ = api_ip;
  }
  QVLOGLN("Config api ip:", api_ip);

  WGKeyPair kp;
  net::Reply r = RequestTunnel(ctx, item, api_ip, otp, kp);
  if (!r.ok()) return Attempt{r, Error()};
  {
    std::lock_guard lock(mu_);
    // ReportVpnStatus derives the public key it sends from this pair, so it has to be in place
    // before the tunnel can be closed and reported.
    key_pair_ = kp;
  }
  auto parameters = TunnelParameters(item, *r.resp, kp);
  if (!parameters.ok()) return Attempt{net::Reply{std::nullopt, Error()}, parameters.error()};
  const VpnInfo& info = *parameters;

  // One slot: the first handshake of the tunnel started below cancels it.
  Context handshake = Context::Background().Child();
  {
    std::lock_guard lock(mu_);
    // Stored before the tunnel starts, because the handshake event may arrive before
    // ConnectWithVPNInfo returns, and TunnelEvent cancels whichever context is here.
    handshake_ = handshake;
  }

  if (Error e = ConnectWithVPNInfo(info); !e.ok()) return Attempt{net::Reply{std::nullopt, Error()}, e};
  auto wait = item.ProtocolMode == 2 ? opts_.timings.handshake_wait_fallback : opts_.timings.handshake_wait;
  // Sleep returns true when its context is cancelled, which here means the handshake came; false
  // means that the full wait passed.
  if (!opts_.clock.Sleep(wait, handshake)) {
    QVLOGLN("WireGuard Connected - handshake timeout");
    CloseTunnel();
    return Attempt{net::Reply{std::nullopt, Error(i18n::Value("vpn.handshake.timeout"))}, Error()};
  }
  Context stop = Context::Background();
  {
    std::lock_guard lock(mu_);
    stats_.StartTime = opts_.clock.Now();
    // The report loop keeps the stop context of its own tunnel, since a later connect puts a new
    // one into vpn_stop_.
    stop = vpn_stop_;
  }
  Go("vpn-report", [this, stop] { ReportRoutine(stop); });
  return Attempt{net::Reply{std::nullopt, Error()}, Error()};
}

// Posts a public key to the gateway and leaves the matching private key in kp. Each try uses a new
// pair, and just the key-in-use code leads to another: with key_retries at 3 there are at most
// three posts, after which the last response is returned with an error.
net::Reply Manager::RequestTunnel(const Context& ctx, const Item& item, const std::string& api_ip,
                                  const std::string& otp, WGKeyPair& kp) {
  for (int tries = 0;; tries++) {
    auto fresh = GenerateKeyPair();
    if (!fresh.ok()) return net::Reply{std::nullopt, fresh.error().Wrap("key pair")};
    kp = *fresh;
    QVLOGLN("PublicKey:", kp.PublicKey());
    nlohmann::json body = {{"public_key", kp.PublicKey()}};
    if (!otp.empty()) body["otp"] = otp;
    net::Reply r = net::Post(ctx, opts_.gateway_client(Bracketed(api_ip), item.ApiPort, item.Timeout), "/vpn/conn", body);
    if (!r.resp || r.resp->Code != kCodeKeyInUse) return r;
    QVLOGLN("PublicKey duplicate");
    if (tries + 1 >= opts_.timings.key_retries) return net::Reply{r.resp, Error("public key refused repeatedly")};
  }
}

// Merges the listed gateway, its connect answer and the local private key into the settings for
// StartWireGuard. It also replaces dns_answers_, which ConnectWithVPNInfo reads afterwards, so the
// two must run in this order.
Result<VpnInfo> Manager::TunnelParameters(const Item& item, const net::Response& reply, const WGKeyPair& kp) {
  Result<net::ConnectAnswer> decoded = Error("connect answer is not an object");
  if (reply.Data && reply.Data->is_object()) decoded = net::DecodeConnectAnswer(*reply.Data);
  if (!decoded.ok()) {
    QVLOG("Convert err: {}\n", decoded.error().Text());
    return decoded.error();
  }
  const net::ConnectAnswer& d = *decoded;
  const net::VPNSetting& setting = d.Setting;
  VpnInfo info;
  info.VPNServer = item.Ip;
  info.VPNPort = item.VpnPort;
  info.ProtocolMode = item.ProtocolMode;
  info.ProtocolVersion = d.ProtocolVersion;
  info.ClientIp = d.ClientIp;
  info.ClientIpv6 = d.ClientIpv6;
  info.ServerPubilcKey = d.ServerPubilcKey;
  info.PresharedKey = d.PresharedKey;
  info.ClientIpMask = MaskBits(d.ClientIpMask);
  info.MTU = setting.MTU;
  info.DNS = setting.DNS;
  info.BackupDNS = setting.BackupDNS;
  info.SplitDomain = setting.SplitDomain;
  info.FullRoute = setting.FullRoute;
  info.SplitRoute = setting.SplitRoute;
  info.FullRouteV6 = setting.FullRouteV6;
  info.SplitRouteV6 = setting.SplitRouteV6;
  info.PrivateKey = kp.PricateKey();
  {
    std::lock_guard lock(mu_);
    for (auto& n : all_nodes_) info.ServerList.push_back(n.Ip);
  }
  // The private key and the preshared key are left out of this log line.
  QVLOG("Client Config: {{ClientIp:{} ClientIpMask:{} ClientIpv6:{} ServerPubilcKey:{} ProtocolVersion:{} DNS:{}}}\n",
        info.ClientIp, info.ClientIpMask, info.ClientIpv6, info.ServerPubilcKey, info.ProtocolVersion, info.DNS);

  // Read in every mode: the split routes and domains only take effect in
  // Split, and a tunnel connected in Full may be switched to Split later.
  std::shared_ptr<const wireguard::dns::DomainMap> answers;
  if (!setting.SplitDynamicDomain.empty() || !setting.SplitDynamicDomainV6.empty()) {
    auto m = std::make_shared<wireguard::dns::DomainMap>();
    for (auto& [domain, addrs] : setting.SplitDynamicDomain) {
      info.SplitDomain.push_back(domain);
      for (auto& a : addrs) {
        info.SplitRoute.push_back(a);
        (*m)[domain].push_back(AnswerAddress(a));
      }
    }
    QVLOGLN("Enable dns proxy, domain list:\n", m->size());
    answers = m;
  }
  std::lock_guard lock(mu_);
  // Assigned even when null, so answers from an earlier gateway do not carry over.
  dns_answers_ = answers;
  return info;
}

Error Manager::ConnectWithVPNInfo(const VpnInfo& info) {
  int mode;
  {
    std::lock_guard lock(mu_);
    info_ = info;
    // Set before the tunnel starts; done later, it could overwrite the kConnected that an early
    // handshake event has set.
    status_ = kConnecting;
    // The previous context was cancelled when the last tunnel closed and would stop the new loops
    // at once.
    vpn_stop_ = Context::Background().Child();
    mode = mode_;
  }
  auto wg = StartWireGuard(
      info, mode, [this](const char* name, const std::any&) { TunnelEvent(name); }, opts_.resolver);
  if (!wg.ok()) {
    QVLOGLN("VPN connect error:", wg.error());
    // No tunnel is stored yet, but this still resets the status and tells the gateway, which has
    // already accepted the key, that the connection is over.
    CloseTunnel();
    return wg.error();
  }
  Context stop = Context::Background();
  // Shared ownership lets StatsRoutine and ChangeMode use the tunnel outside mu_ while CloseTunnel
  // takes it out of wg_.
  std::shared_ptr<WireGuard> tunnel(std::move(*wg));
  std::shared_ptr<const wireguard::dns::DomainMap> answers;
  {
    std::lock_guard lock(mu_);
    wg_ = tunnel;
    stop = vpn_stop_;
    answers = dns_answers_;
  }
  tunnel->SetDnsAnswers(answers, mode == 0 && answers != nullptr);
  Go("vpn-stats", [this, stop] { StatsRoutine(stop); });
  return Error();
}

// Records the new mode and, if a tunnel is up, switches it in place without reconnecting. The
// tunnel is called after mu_ is released.
void Manager::ChangeMode(int mode) {
  std::shared_ptr<WireGuard> wg;
  std::shared_ptr<const wireguard::dns::DomainMap> answers;
  {
    std::lock_guard lock(mu_);
    if (mode == mode_) return;
    mode_ = mode;
    wg = wg_;
    answers = dns_answers_;
  }
  if (wg) {
    wg->SetDnsAnswers(answers, mode != 1 && answers != nullptr);
    if (Error e = wg->ChangeMode(mode); !e.ok()) QVLOGLN("change mode:", e);
  }
  QVLOGLN("Change VPN Mode:", ModeName(mode));
}

void Manager::Close() {
  {
    std::lock_guard lock(mu_);
    // Cancelling first keeps Connect from moving on to another candidate once the tunnel is
    // closed.
    connecting_.Cancel();
  }
  CloseTunnel();
}

// close_mu_ makes closers take turns. A second one finds wg_ empty and connected_item_ reset, so
// it neither closes the tunnel again nor sends a second closing report. Must not be called with
// mu_ held, and close_mu_ is taken before mu_.
void Manager::CloseTunnel() {
  std::lock_guard close_lock(close_mu_);
  std::shared_ptr<WireGuard> wg;
  {
    std::lock_guard lock(mu_);
    vpn_stop_.Cancel();
    stats_.TxBytes = stats_.RxBytes = stats_.UpSpeed = stats_.DownSpeed = 0;
    wg = std::move(wg_);
    // While this status holds, a late handshake event cannot turn the state back to connected.
    if (wg) status_ = kDisconnecting;
  }
  // Called without mu_, because events raised while the tunnel closes need that lock in
  // StatusChange.
  if (wg) wg->Close();
  {
    std::lock_guard lock(mu_);
    status_ = kDisconnected;
  }
  // Must come before connected_item_ is reset below: the report takes the gateway from it and
  // returns silently without one.
  ReportVpnStatus(false);
  {
    std::lock_guard lock(mu_);
    connected_item_.reset();
    dns_answers_.reset();
  }
  QVLOGLN("VPN Disconnected");
}

void Manager::TunnelEvent(const char* name) {
  if (std::find(std::begin(kStatusEvents), std::end(kStatusEvents), name) == std::end(kStatusEvents)) return;
  // The status changes before the waiting attempt is woken, so ConnectToItem does not resume ahead
  // of it.
  StatusChange(name);
  if (name != std::string_view(wireguard::kHandshakeComplete)) return;
  Context wait = Context::Background();
  {
    std::lock_guard lock(mu_);
    wait = handshake_;
  }
  if (wait.Cancelled()) return;  // the attempt has its handshake already
  QVLOGLN("WireGuard Connected - ", name);
  wait.Cancel();
}

void Manager::StatusChange(std::string_view name) {
  QVLOGLN("Service WireGuard Status - ", name);
  // Done before the lock below, since ResolveApiIp takes mu_ itself.
  if (name == wireguard::kRouteUp) ResolveApiIp();
  std::lock_guard lock(mu_);
  if (name == wireguard::kHandshakeComplete) {
    if (status_ == kDisconnecting) return;
    if (status_ == kReasserting) QVLOGLN("VPN reconnetcted");
    status_ = kConnected;
  } else if (name == wireguard::kTunDown) {
    if (status_ == kDisconnected) return;
    status_ = kDisconnecting;
    // Runs as a task of its own because Close needs mu_, which is held here, and because this code
    // is running inside a callback of the tunnel to be closed.
    Go("vpn-tundown-close", [this] { Close(); });
  } else if (name == wireguard::kNetworkDown || name == wireguard::kRouteDown) {
    if (status_ != kDisconnecting) status_ = kReasserting;
  } else if (name == wireguard::kNetworkUp || name == wireguard::kRouteUp) {
    if (status_ == kDisconnecting) return;
    Context stop = vpn_stop_;
    Go("vpn-delayed-report", [this, stop, d = opts_.timings.delayed_report] {
      // Reports only if the full delay passes; closing the tunnel cancels stop and with it the
      // report.
      if (!opts_.clock.Sleep(d, stop)) ReportVpnStatus(true);
    });
  }
}

// Looks up the gateway's API address again after a route comes back, as the new network may need a
// different synthesised address.
void Manager::ResolveApiIp() {
  std::optional<Item> item;
  {
    std::lock_guard lock(mu_);
    if (status_ == kDisconnecting) return;
    item = connected_item_;
  }
  if (!item) return;
  // The lookup may take its full limit: never under mu_, which status
  // requests read through.
  std::string api_ip = opts_.resolver.DNS64(item->Ip);
  std::lock_guard lock(mu_);
  // Another gateway may have been connected during the lookup; its address must not be overwritten
  // with this result.
  if (!connected_item_ || connected_item_->Id != item->Id || connected_item_->Ip != item->Ip) return;
  connect_api_ip_ = api_ip;
  QVLOGLN("Config api ip:", connect_api_ip_);
}

void Manager::StatsRoutine(Context stop) {
  auto period = opts_.timings.stats_period;
  // Speeds are per second whatever the sampling period (tests shorten it).
  const auto ms = static_cast<uint64_t>(std::max<int64_t>(1, period.count()));
  // 5000 more bytes in a 2000 ms period give 2500 per second. A counter that has not grown, or has
  // gone back, gives 0 instead of wrapping around.
  auto per_second = [ms](uint64_t now, uint64_t before) -> uint64_t {
    return now > before ? (now - before) * 1000 / ms : 0;
  };
  {
    std::lock_guard lock(mu_);
    stats_.TxBytes = stats_.RxBytes = stats_.UpSpeed = stats_.DownSpeed = 0;
  }
  for (;;) {
    std::shared_ptr<WireGuard> wg;
    {
      std::lock_guard lock(mu_);
      // The copied pointer keeps the tunnel alive through GetStats even if CloseTunnel runs in
      // between.
      wg = wg_;
    }
    if (!wg || stop.Cancelled()) break;
    TunnelStats s = wg->GetStats();
    {
      std::lock_guard lock(mu_);
      // Speeds are computed before TxBytes and RxBytes are overwritten below, because those still
      // hold the previous sample.
      stats_.UpSpeed = per_second(s.sent, stats_.TxBytes);
      stats_.DownSpeed = per_second(s.received, stats_.RxBytes);
      // Zero means there is no value yet, so the last known handshake figures stay.
      if (s.handshake_delay_ns > 0) stats_.HandshakeDelay = std::chrono::nanoseconds(s.handshake_delay_ns);
      if (s.last_handshake_ns > 0)
        stats_.HandshakeTime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(s.last_handshake_ns)));
      stats_.TxBytes = s.sent;
      stats_.RxBytes = s.received;
    }
    if (opts_.clock.Sleep(period, stop)) break;
  }
  QVLOGLN("VPN statsRoutine stop");
}

void Manager::ReportRoutine(Context stop) {
  auto period = opts_.timings.report_period;
  for (;;) {
    // Each report is a separate task, so a slow gateway does not delay the next one. The first
    // goes out immediately, before any sleep.
    Go("vpn-report-once", [this] { ReportVpnStatus(true); });
    if (opts_.clock.Sleep(period, stop)) break;
  }
  QVLOGLN("VPN reportRoutine stop");
}

// Tells the gateway that the tunnel is running (type "100") or closed (type "101"). Does nothing
// until an item, a key pair and a client address are known. The values are copied under the lock
// and the request is sent without it.
void Manager::ReportVpnStatus(bool start) {
  Item item;
  std::string api_ip, client_ip, pub;
  int mode;
  {
    std::lock_guard lock(mu_);
    if (!connected_item_ || !key_pair_ || info_.ClientIp.empty()) return;
    item = *connected_item_;
    api_ip = connect_api_ip_;
    client_ip = info_.ClientIp;
    pub = key_pair_->PublicKey();
    mode = mode_;
  }
  net::HttpClient c = opts_.gateway_client(Bracketed(api_ip), item.ApiPort, item.Timeout);
  nlohmann::json body = {{"mode", ModeName(mode)}, {"public_key", pub}, {"ip", client_ip}, {"type", start ? "100" : "101"}};
  if (!start) {
    // The closing report is the gateway's only word that the tunnel is gone:
    // no context of ours ends it, only its own limit.
    Go("vpn-report-end", [c, body] {
      QVLOGLN("reportVpnStatus start", body.dump());
      net::Reply r = net::Post(Context::Background(), c, "/vpn/report", body);
      if (r.resp && r.resp->Code == 0) QVLOGLN("reportVpnStatus success");
    });
    return;
  }
  QVLOGLN("reportVpnStatus start", body.dump());
  net::Reply r = net::Post(life_, c, "/vpn/report", body);
  if (!r.resp) return;
  if (r.resp->Code == 0) {
    QVLOGLN("reportVpnStatus success");
    return;
  }
  if (r.resp->Code != kCodeRefused) return;
  bool close = false;
  {
    std::lock_guard lock(mu_);
    // The answer may arrive after a reconnect; if the client address has changed, the refusal
    // concerns an earlier tunnel and is ignored.
    if (info_.ClientIp != client_ip) return;
    QVLOGLN("VPN server refuse:", r.resp->Message);
    if (status_ != kDisconnected && status_ != kDisconnecting) {
      error_ = r.resp->Message;
      close = true;
    }
  }
  // Close takes mu_, so the decision is made under the lock and acted on after it.
  if (close) Close();
}

}  // namespace qv::vpn
