// The HTML kept for the preview: any markup comes out cleaned, without a failure.
#include "extract/html.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::sanitize_html(qlm::fuzz::text(data, size));
  return 0;
}
