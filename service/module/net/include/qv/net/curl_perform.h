// One libcurl transfer that a context can end. libcurl's easy interface
// blocks until the transfer ends; this runs the handle on a multi handle
// whose poll also wakes on the context's descriptor (and at least once a
// second, so a context without one is still seen).
#pragma once

#include <curl/curl.h>

#include "qv/context.h"

namespace qv::net {

// Runs h until it ends or ctx is cancelled. A cancelled context (before or
// during the transfer) gives CURLE_ABORTED_BY_CALLBACK and sets `cancelled`.
CURLcode PerformUnlessCancelled(const Context& ctx, CURL* h, bool& cancelled);

}  // namespace qv::net
