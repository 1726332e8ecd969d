// Placeholder until the keyword-in-context listing lands.
#include "core/index.h"

namespace qlm {

Json Index::context(const std::string&, const std::vector<std::string>&, std::optional<long long>,
                    int, bool, int) {
  throw Error("NotImplementedError", "the context listing is not built yet");
}

}  // namespace qlm
