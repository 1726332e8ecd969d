// The CSV reader: dialect guess and rows, through the reader's own entry point.
// A reader may refuse an input with qlm::Error; anything else escaping is a finding.
#include "extract/readers.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qlm::ext_csv(qlm::fuzz::as_file(qlm::fuzz::text(data, size), ".csv"));
  } catch (const qlm::Error&) {
  }
  return 0;
}
