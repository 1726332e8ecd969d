// Placeholder until the PowerPoint (PPTX) reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_pptx(const fs::path&) {
  throw Error("NotImplementedError", "PowerPoint (PPTX) files are not supported yet");
}

}  // namespace qlm
