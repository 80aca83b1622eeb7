// Engine operations answer with the service's common status (code, message).
#pragma once

#include "qs_base/status.h"

namespace anti_virus {
using Status = qs_base::Status;
}  // namespace anti_virus
