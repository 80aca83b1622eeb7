// The system's network interfaces as the kernel lists them: name, flags,
// hardware address and IP addresses, in interface order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::it_tools {

struct NetAddr {
  std::string ip;  // without prefix or zone
  bool v4 = false;
  bool global_unicast = false;  // not unspecified, loopback, multicast, link-local or broadcast
};

struct NetIf {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::string mac;  // colon-separated lower-case hex; empty when the link has none (or all zero)
  std::vector<NetAddr> addrs;
};

std::vector<NetIf> SystemInterfaces();
// The interface of that name; false when there is none.
bool FindInterface(std::string_view name, NetIf& out);

// Go's rule for a global unicast address, on a textual address.
bool IsGlobalUnicast(std::string_view ip);

}  // namespace qv::it_tools
