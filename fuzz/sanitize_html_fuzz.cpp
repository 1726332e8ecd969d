// The HTML kept for the preview: any markup comes out cleaned, without a failure.
#include "extract/html.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qlm::sanitize_html(qlm::fuzz::text(data, size));
  } catch (const qlm::Error&) {
    // Refusing malformed input with qlm::Error is the reader's contract; anything else escaping
    // is a finding.
  }
  return 0;
}
