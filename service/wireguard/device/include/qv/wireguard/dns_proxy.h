// In-tunnel answers for the gateway's split-domain names. Each device holds
// its own name map and switch (Device::SetSplitDynamicDomain, SetDnsProxy),
// read by its TUN reader per packet.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::wireguard::dns {

using DomainMap = std::map<std::string, std::vector<std::string>>;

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
