// Placeholder until the Word (DOCX) reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_docx(const fs::path&, const PartUrl&) {
  throw Error("NotImplementedError", "Word (DOCX) files are not supported yet");
}

}  // namespace qlm
