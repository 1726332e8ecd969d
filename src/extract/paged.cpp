// Placeholder until the PDF, e-book and image reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_paged(const fs::path&, const Options&) {
  throw Error("NotImplementedError", "PDF, e-book and image files are not supported yet");
}

Doc ext_image(const fs::path&, const Options&) {
  throw Error("NotImplementedError", "PDF, e-book and image files are not supported yet");
}

}  // namespace qlm
