// Placeholder until the indexing run lands.
#include "core/index.h"

namespace qlm {

bool Index::start(bool) { throw Error("NotImplementedError", "indexing is not built yet"); }
void Index::cancel() { cancel_ = true; }
void Index::_run(bool) { throw Error("NotImplementedError", "indexing is not built yet"); }
bool Index::_scan(const Json&,
                  std::vector<std::pair<std::pair<long long, std::string>, ScanEntry>>&) {
  return false;
}

}  // namespace qlm
