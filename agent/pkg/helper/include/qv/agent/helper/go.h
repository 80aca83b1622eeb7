// How the agent runs named background tasks: on a qv::TaskGroup that its
// owner joins, with the agent's start and end lines and its failure log.
//
//   qv::TaskGroup tasks_{helper::LogTaskFailure};
//   tasks_.Go(name, helper::Logged(name, fn));
#pragma once

#include <functional>
#include <string>

#include "qv/error.h"

namespace qv::agent::helper {

// fn with the task's lines: a non-empty name is logged at start and end
// ("%s started", "%s stopped"), the end line also when fn throws (the
// exception goes on to the group, which contains it).
std::function<void()> Logged(std::string name, std::function<void()> fn);

// A TaskGroup failure handler: an escaped exception's message (what was
// thrown) is logged, then the stack where it was caught ("caught at: ...",
// the throw site is gone by then); a returned error with its text; an
// exception that carried no message is not logged.
void LogTaskFailure(const std::string& name, const Error& why);

// Runs fn on the caller's thread with the same lines and containment; true
// when fn returned normally.
bool RunRecovered(const std::function<void()>& fn, const std::string& name);

}  // namespace qv::agent::helper
