#include "qv/utils/queue.h"

namespace qv::queue {

Error ErrQueueEmpty() { return Error("queue empty"); }

}  // namespace qv::queue
