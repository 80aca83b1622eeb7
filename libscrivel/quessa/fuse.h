// Load-time graph rewrites that keep the results and save passes.
#pragma once

#include "graph.h"

namespace QUESSA::detail {

// Replaces x * clip(x + 3, 0, 6) / 6 chains by one HardSwish node; returns how many.
int FuseHardSwish(Graph* graph);

}  // namespace QUESSA::detail
