// In-tunnel answers for the gateway's split-domain names: process-wide
// settings written by the VPN manager and read by the TUN reader per packet.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::wireguard::dns {

using DomainMap = std::map<std::string, std::vector<std::string>>;

// Answering is on. Publish the map before turning this on.
extern std::atomic<bool> DnsProxy;

// Replaces the map as a whole; readers keep the map they loaded.
void SetSplitDynamicDomain(std::shared_ptr<const DomainMap> m);
std::shared_ptr<const DomainMap> SplitDynamicDomain();

inline constexpr size_t kMaxAnswers = 5;

struct Answer {
  bool answered = false;        // the query is for mapped names
  std::vector<uint8_t> packet;  // the IPv4 answer packet
  std::string host;             // first question's name
};

// Builds the answer to an IPv4/UDP/DNS query packet, or says why not.
// `debug` receives the Debug lines of the decision.
Result<Answer> BuildAnswer(std::span<const uint8_t> packet, int ipVersion, const DomainMap& map,
                           const std::function<void(const std::string&)>& debug);

}  // namespace qv::wireguard::dns
