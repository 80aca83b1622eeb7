// Addresses of the machine's network interfaces.
#pragma once

#include <string>
#include <vector>

namespace qv::agent::helper {

struct InterfaceAddress {
  std::string Interface;
  std::string Mac;      // "aa:bb:cc:dd:ee:ff", empty when the interface has none
  std::string Address;  // dotted-decimal IPv4
};

// Every IPv4 address (an IPv4-mapped IPv6 one included) that is not a
// loopback address, interfaces in the system's order.
std::vector<InterfaceAddress> GetInterfaceAddresses();

}  // namespace qv::agent::helper
