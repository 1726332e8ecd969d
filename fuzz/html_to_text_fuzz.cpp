// HTML to plain text, whatever the markup.
#include "extract/html.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qlm::html_to_text(qlm::fuzz::text(data, size));
  } catch (const qlm::Error&) {
    // Refusing malformed input with qlm::Error is the reader's contract; anything else escaping
    // is a finding.
  }
  return 0;
}
