/*
 * Each Step turns one ping result into a change of the failure count, which carries over from pass
 * to pass and decides when the lease is renewed.
 */
#include "qv/system/gateway_watch.h"

#include "qv/service/logger.h"
#include "qv/system/network.h"

namespace qv::system {
namespace {

constexpr std::chrono::milliseconds kPingLimit{1000};
constexpr int kRenewAt = 3;  // the third failure in a row renews the lease

}  // namespace

GatewayWatch::GatewayWatch(Options options) : options_(std::move(options)) {
  if (!options_.gateway) options_.gateway = GetDefaultWiredGateway;
  if (!options_.refresh) options_.refresh = RefreshDHCP;
}

bool GatewayWatch::Step(bool wired_enabled) {
  if (!wired_enabled) {
    failures_ = 0;
    return false;
  }
  auto gw = options_.gateway();
  if (!gw.ok()) return false;
  auto [delay, err] = options_.ping ? options_.ping(gw->first) : std::make_pair(kPingLimit, Error("no ping"));
  if (err.ok() && delay < kPingLimit) {
    failures_ = 0;
    return false;
  }
  QVLOGLN("ping gateway failed, counter:", failures_ + 1);
  bool renewed = false;
  // Tested before the increment, so 2 here means the third failure; from 3 on it no longer matches
  // until a reply or the switch clears the count.
  if (failures_ == kRenewAt - 1) {
    Error e = options_.refresh(gw->second);
    QVLOGLN("ping gateway failed, refresh dhcp: ", e);
    renewed = true;
  }
  failures_++;
  return renewed;
}

}  // namespace qv::system
