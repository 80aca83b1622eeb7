// The agent's task starter: a named background task whose failure (an
// escaping exception) is logged and contained instead of ending the process.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace qv::agent::helper {

using PanicCallback = std::function<void(std::exception_ptr)>;

// Starts fn on a new detached thread and returns at once. Callers that must
// know when it ends count it in a wait group of their own. A non-empty name
// is logged at start and end ("%s started", "%s stopped") and names the
// thread; on an escaping exception its message and the stack are logged and
// on_panic (when given) is called with it on the same thread.
void GoWithRecover(std::function<void()> fn, std::string name, PanicCallback on_panic = nullptr);

// Runs fn on the caller's thread with the same containment; true when fn
// returned normally.
bool RunRecovered(const std::function<void()>& fn, const std::string& name);

}  // namespace qv::agent::helper
