// Readers of the macOS network tools' output and of the dynamic store's
// service records. Every input is outside bytes: anything that does not
// read leaves its fact empty, nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/it_tools/it_tools.h"

namespace qv::it_tools {

// The rows of "netstat -nr -f inet" (inet6 = false) or "-f inet6": IPv4
// networks completed to four octets with their dotted mask, IPv6 ones with
// the prefix length as the mask. Unreadable rows are skipped.
std::vector<Route> ParseRoutes(std::string_view netstat, bool inet6);

// The link status of "ifconfig -v <if>": 2 when no line names "status" or
// one says "inactive", else 1.
int IfconfigStatus(std::string_view ifconfig);
// The kind of "ifconfig -v <if>": the second word of the first line that
// holds "type: " ("Wi-Fi", "Ethernet"); empty when there is none.
std::string IfconfigType(std::string_view ifconfig);

// The third word of every "nameserver" line of "scutil --dns", in order.
std::vector<std::string> ScutilNameservers(std::string_view scutil);

// The second word of the first "interface" line of "route -n get default";
// empty unless it is a valid interface name.
std::string RouteGetInterface(std::string_view route);

// The services of the dynamic store's JSON listing (a list of objects keyed
// service, interface, setup_ipv4 ...); inner keys match in any letter case.
// Text that does not decode gives an empty list.
std::vector<ServiceInfo> ParseServiceInfos(std::string_view json);

}  // namespace qv::it_tools
