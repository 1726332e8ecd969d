// HTML to plain text, whatever the markup.
#include "extract/html.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::html_to_text(qlm::fuzz::text(data, size));
  return 0;
}
