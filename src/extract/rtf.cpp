// Placeholder until the RTF reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_rtf(const fs::path&) {
  throw Error("NotImplementedError", "RTF files are not supported yet");
}

}  // namespace qlm
