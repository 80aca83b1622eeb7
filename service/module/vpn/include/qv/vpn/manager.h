// The service's one VPN connection: the gateway list from the management
// server, the gateways' measured delays, the connect road (fresh key pair,
// the gateway's /vpn/conn, the tunnel, the first handshake), the connection
// status driven by the tunnel events, the statistics sampled every second and
// the reports to the gateway.
//
// Everything it reaches is given at construction (ManagerOptions): its clock,
// its timings, the HTTP clients and the gateway ping.
// Every request runs under a context: Close ends a connect's pending request,
// and the destructor every request but the closing report.
//
// Locking, in this order: `close_mu_` (held by Close for its whole run) then
// `mu_` (guards every field below; held only for short copies and updates,
// never during a request, a wait or a tunnel operation). The status handler
// runs on the tunnel's event task (its own tunnel only): it only updates
// fields and starts tasks. Every task the manager starts is joined by its
// destructor.
#pragma once

#include <array>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/clock.h"
#include "qv/context.h"
#include "qv/task_group.h"
#include "qv/error.h"
#include "qv/net/http_client.h"
#include "qv/net/probe.h"
#include "qv/system/system.h"
#include "qv/thread.h"
#include "qv/vpn/tunnel.h"
#include "qv/wireguard/events.h"

namespace qv::vpn {

enum VpnStatus : int { kDisconnected = 0, kConnecting = 1, kConnected = 2, kDisconnecting = 3, kReasserting = 4 };

struct Item {
  int32_t Id = 0;
  std::string Name, DisplayName, Icon, Ip;
  int VpnPort = 0, ApiPort = 0;
  std::chrono::nanoseconds TimeDelay{0};
  int ProtocolMode = 0;
  int Timeout = 0;
  int Mode = 0;  // 0 both, 1 split only, 2 full only
};
// One gateway of the list reply (keys without regard to letter case).
Result<Item> ItemFromJson(const nlohmann::json& j);

struct WGKeyPair {
  std::array<uint8_t, 32> privateKey{}, publicKey{};
  std::string PublicKey() const;
  std::string PricateKey() const;
};
// A failed read of the random source is an error, never a predictable key.
Result<WGKeyPair> GenerateKeyPair();

struct VpnStats {
  uint64_t TxBytes = 0, RxBytes = 0, UpSpeed = 0, DownSpeed = 0;
  std::chrono::system_clock::time_point StartTime{}, HandshakeTime{};
  std::chrono::nanoseconds HandshakeDelay{0};
};

// The manager's waits and periods, with the service's defaults.
struct ManagerTimings {
  std::chrono::milliseconds handshake_wait{6000};
  std::chrono::milliseconds handshake_wait_fallback{12000};  // protocol mode 2
  std::chrono::milliseconds report_period{60000};
  std::chrono::milliseconds stats_period{1000};
  std::chrono::milliseconds delayed_report{1000};
  std::chrono::milliseconds list_fresh{3000};
  // How long the gateway list's pings may go on: a gateway whose ping would
  // begin later is counted as 2 s away, as one that does not answer, so a
  // list of thousands is measured by a few threads in bounded time.
  std::chrono::milliseconds list_measure{4000};
  int key_retries = 3;  // fresh keys after a 1010 answer before the attempt fails
};
// Tests of the whole service shorten the timings through the environment:
// QUORVANE_VPN_TIMINGS="report_period=1000,handshake_wait=1500" (names of
// ManagerTimings, milliseconds or, for key_retries, a count). A text that does
// not parse changes nothing and is the error; unset is no change.
Error ParseManagerTimings(std::string_view text, ManagerTimings& t);
// The service's start: `t` updated from QUORVANE_VPN_TIMINGS, when set.
Error ManagerTimingsFromEnvironment(ManagerTimings& t);

// What the manager is given; the defaults are the service's own.
struct ManagerOptions {
  ManagerOptions() : clock(RealClock()) {}
  explicit ManagerOptions(Clock& c) : clock(c) {}

  Clock& clock;
  ManagerTimings timings;
  // The management server's client, for the gateway list.
  std::function<net::HttpClient()> management_client = [] { return net::CreateQuorVaneHttpClient(); };
  // A gateway's API client: host (bracketed when IPv6), port, limit in
  // seconds (below 1: the default).
  std::function<net::HttpClient(const std::string& host, int port, int limit_seconds)> gateway_client =
      [](const std::string& host, int port, int limit) { return net::CreateVpnHttpClient(host, port, limit); };
  // Names and dns64 for the gateways and the tunnel.
  system::Resolver resolver = system::SystemResolver();
  // A gateway's measured delay (its /vpn/ping), given the listed address and
  // the manager's resolver for its dns64 step.
  std::function<net::Delay(const Context& ctx, const system::Resolver& resolver, const std::string& ip, int port)>
      ping = [](const Context& ctx, const system::Resolver& resolver, const std::string& ip, int port) {
        return net::HTTPPing(ctx, resolver, ip, port);
      };
};

// "Split", "Full", or empty.
std::string ModeName(int mode);
// Gateways allowing split (mode 0 or 1) and full (mode 0 or 2), in order.
std::pair<std::vector<Item>, std::vector<Item>> ClassifyList(const std::vector<Item>& list);
// Automatic mode: up to three of `sorted` that allow `mode`.
std::vector<Item> AutoCandidates(const std::vector<Item>& sorted, int mode);
// 10.1.2.3/32 -> 10.1.2.3 for the in-tunnel answers (cut at the "/").
std::string AnswerAddress(const std::string& route_text);

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A consistent copy of what the front end shows.
  struct View {
    int Status = 0;
    int Mode = 0;
    VpnStats Stats;
    std::string Error;
    VpnInfo Info;
    std::optional<Item> ConnectedItem, SelectedItem;
    std::vector<Item> AllNodes;
  };
  View Read();
  void SetMode(int mode);
  // The waiting message for the desktop client, emptied by reading it.
  std::string TakeError();
  // Makes `message` the waiting message while the tunnel is up (Connected or
  // Reasserting), checked and set in one step; false, nothing stored, in any
  // other status.
  bool SetErrorWhileUp(std::string message);

  net::Reply GetVpnList(bool force);
  std::vector<Item> SortList();
  net::Reply Connect(int32_t id, const std::string& otp, const std::string& zone);
  void ChangeMode(int mode);
  void Close();

 private:
  struct Attempt {
    net::Reply reply;
    Error tunnel_err;
  };
  Attempt ConnectToItem(const Context& ctx, const Item& item, const std::string& otp);
  // Each gateway's TimeDelay by its ping, a few pings at a time.
  void MeasureList(std::vector<Item>& list);
  // ConnectToItem's steps.
  net::Reply RequestTunnel(const Context& ctx, const Item& item, const std::string& api_ip, const std::string& otp,
                           WGKeyPair& kp);
  Result<VpnInfo> TunnelParameters(const Item& item, const net::Response& reply, const WGKeyPair& kp);
  Attempt AwaitHandshake(const Item& item, const VpnInfo& info);
  // Close's work without ending the connect in progress (its own failures).
  void CloseTunnel();
  Error ConnectWithVPNInfo(const VpnInfo& info);
  // The events of this manager's own tunnel, and no other's.
  void TunnelEvent(const char* name);
  void StatusChange(std::string_view name);
  // After a default-gateway change: ConnectApiIp anew from the gateway's Ip.
  void ResolveApiIp();
  void StatsRoutine(Context stop);
  void ReportRoutine(Context stop);
  void ReportVpnStatus(bool start);
  void Go(std::string name, std::function<void()> fn);

  const ManagerOptions opts_;
  // Cancelled first by the destructor: every request but the closing report.
  const Context life_;

  std::mutex close_mu_;
  std::mutex mu_;
  int status_ = kDisconnected;
  int mode_ = 0;
  VpnInfo info_;
  std::optional<WGKeyPair> key_pair_;
  std::shared_ptr<WireGuard> wg_;
  std::optional<Clock::MonoTime> list_time_;  // of the last list; none before
  Context connecting_;  // the running Connect's requests; Close cancels it
  std::vector<Item> all_nodes_;
  VpnStats stats_;
  std::string connect_api_ip_;
  std::optional<Item> connected_item_, selected_item_;
  std::string error_;
  Context vpn_stop_;
  // Split-mode answers inside the tunnel (null: none); handed to each tunnel.
  std::shared_ptr<const wireguard::dns::DomainMap> dns_answers_;

  // The connect attempt's handshake wait: cancelled by the first handshake
  // of the tunnel it started.
  Context handshake_ = Context::Background();

  TaskGroup tasks_;  // what Go starts; its lock comes after mu_ in the order
};

// The manager the service made last (null before).
Manager* ShareManager();

}  // namespace qv::vpn
