// Placeholder until the HTML reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_html(const fs::path&) {
  throw Error("NotImplementedError", "HTML files are not supported yet");
}

}  // namespace qlm
