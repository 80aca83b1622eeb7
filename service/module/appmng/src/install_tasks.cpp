#include "qv/appmng/appmng.h"

namespace qv::appmng {

// User-started installs keep a task table; until they exist there is
// nothing to expire.
void Service::cleanExpiredInstallTask() {}

}  // namespace qv::appmng
