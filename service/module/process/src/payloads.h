// The bodies of events 5 and 7, built from the configuration.
#pragma once

#include <string_view>
#include <vector>

#include "qv/config/config.h"
#include "qv/ipc/messages.h"

namespace qv::process {

// Unix seconds of an RFC 3339 time; the zero time (year 1) and text that does
// not parse give ipc::kNoExpiry.
int64_t UnixSeconds(std::string_view rfc3339);

// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);

ipc::DataJson_UpdateUserToken UserTokenPayload(const config::Config& c, std::vector<ipc::DataJson_Cookie> cookies,
                                               bool logout);
// "pem empty" when the self-signed CA is on and its text holds no PEM block.
Result<ipc::DataJson_CompanyInfo> CompanyPayload(const config::Config& c);

}  // namespace qv::process
