// Workbooks, fed as whole containers.
// A reader may refuse an input with qlm::Error; anything else escaping is a finding.
#include "extract/readers.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qlm::ext_xlsx(qlm::fuzz::as_file(qlm::fuzz::text(data, size), ".xlsx"));
  } catch (const qlm::Error&) {
  }
  return 0;
}
