/*
 * Joins the fixed hosts path to the system root on request.
 */
#include "qv/utils/hostsfile.h"

#include "qv/paths.h"

namespace qv::hostsfile {

std::string HostsPath() { return SystemPath(kHostsPath); }

}  // namespace qv::hostsfile
