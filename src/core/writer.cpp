// Placeholder until the segment writer lands.
#include "core/index.h"

namespace qlm {

void Index::_write(const std::vector<BatchEntry>&) {
  throw Error("NotImplementedError", "the segment writer is not built yet");
}

}  // namespace qlm
