// The hardware overview that macOS's system_profiler prints, and the facts
// read from it. The tool runs from the tool root (qv::ToolPath), where a
// stand-in prints canned text off macOS.
#pragma once

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::sysprofiler {

// The output of `system_profiler SPHardwareDataType`; the failure to run it,
// or its exit status ("exit status 1"), otherwise.
Result<std::string> HardwareOverview();

// The hardware UUID in an overview as `awk '/UUID/ { print $3; }'` gives it:
// the third blank-separated word of every line that holds "UUID" (empty when
// the line has fewer), one a line, less the last line end.
std::string HardwareUUID(std::string_view overview);

}  // namespace qv::sysprofiler
