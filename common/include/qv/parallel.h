// Work over a list that comes from outside (a server's gateways, a policy's
// sites) with a bounded number of threads: the items are handed out in
// order to a few named threads of the call's own, all joined before it
// returns, so a list of any length costs at most that many threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "qv/context.h"
#include "qv/error.h"

namespace qv {

// Runs fn(i) for each i in [0, count) on at most `workers` threads named
// `name` (never more threads than items, at least one) and waits for all.
// Once `ctx` is cancelled no further item starts; items not started are not
// run. A thread that cannot be started leaves its share to the others; when
// none can, nothing runs and the error says why. An exception that escapes
// fn stops the handing out and comes back as the error.
Error RunBounded(const std::string& name, size_t count, size_t workers, const std::function<void(size_t)>& fn,
                 const Context& ctx = Context::Background());

}  // namespace qv
