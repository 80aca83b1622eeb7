// Who is at the console: on macOS the owner of /dev/console is the user
// logged in at the screen. Here the same file under the system root stands
// for it, so tests and sandboxes choose the owner by chown.
#pragma once

#include <string>

#include "qv/error.h"

namespace qv::console {

// The account name of the owner of <system root>/dev/console. Errors:
// "stat <path>: <reason>", or "console owner <uid> has no account name".
Result<std::string> Owner();

}  // namespace qv::console
