// One test process's service sandbox: a temporary system root that is also
// the service's base folder (configuration, logs, translations), the fake
// macOS tools, and the stand-in management server whose private CA the
// company trusts. The configuration is process-wide, so there is one sandbox
// per test program, made by the first caller and kept until exit.
#pragma once

#include <string>

#include "qv/mgmtserver/stand_in.h"

namespace qv::net::testing {

struct Sandbox {
  std::string root;  // system root and base folder
  std::string tool_root;
  mgmtserver::StandIn* server = nullptr;

  // Points the configured domain at the stand-in (its BaseURL) and clears
  // its scripted replies and records.
  void Reset();
};

Sandbox& SharedSandbox();

}  // namespace qv::net::testing
