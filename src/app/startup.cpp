// Placeholder until the server and start-up land.
#include "app/startup.h"

#include <iostream>

namespace qlm {

int start_app(bool, std::optional<int>, bool) {
  std::cerr << "The local server is not built yet; only --selftest works in this build."
            << std::endl;
  return 1;
}

}  // namespace qlm
