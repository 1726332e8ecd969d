// Placeholder until the Legacy Office reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_legacy(const fs::path&) {
  throw Error("NotImplementedError", "Legacy Office files are not supported yet");
}

}  // namespace qlm
