// Placeholder until ranked search lands.
#include "core/index.h"

namespace qlm {

Json Index::search(const std::string&, const std::vector<std::string>&, std::optional<long long>,
                   int, bool) {
  throw Error("NotImplementedError", "search is not built yet");
}

std::vector<long long> Index::hit_locs(long long, const std::string&, bool) {
  throw Error("NotImplementedError", "search is not built yet");
}

}  // namespace qlm
