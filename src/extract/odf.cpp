// Placeholder until the OpenDocument reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_odf(const fs::path&) {
  throw Error("NotImplementedError", "OpenDocument files are not supported yet");
}

}  // namespace qlm
