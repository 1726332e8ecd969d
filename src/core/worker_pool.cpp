// Placeholder until the worker pool lands.
#include "core/worker_pool.h"

namespace qlm {

int worker_main() { return 3; }

}  // namespace qlm
