// Placeholder until the Spreadsheet (XLSX, CSV) reader lands: extraction fails with a clear error.
#include "extract/extract.h"
#include "util/error.h"

namespace qlm {

Doc ext_xlsx(const fs::path&) {
  throw Error("NotImplementedError", "Spreadsheet (XLSX, CSV) files are not supported yet");
}

Doc ext_csv(const fs::path&) {
  throw Error("NotImplementedError", "Spreadsheet (XLSX, CSV) files are not supported yet");
}

}  // namespace qlm
