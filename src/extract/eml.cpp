// Placeholder until the E-mail reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_eml(const fs::path&) {
  throw Error("NotImplementedError", "E-mail files are not supported yet");
}

}  // namespace qlm
