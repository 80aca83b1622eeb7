// Kept for the tests that still name it; new tests use qv/testkit/temp_dir.h.
#pragma once

#include "qv/testkit/temp_dir.h"

namespace qv::helper {

using TempDir = qv::testkit::TempDir;

}  // namespace qv::helper
