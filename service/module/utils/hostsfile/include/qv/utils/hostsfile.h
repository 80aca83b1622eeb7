// Where the system's hosts file lies.
#pragma once

#include <string>

namespace qv::hostsfile {

// The path as the system names it.
inline constexpr char kHostsPath[] = "/etc/hosts";

// kHostsPath under the system root; the one to open.
std::string HostsPath();

}  // namespace qv::hostsfile
