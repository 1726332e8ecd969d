// E-mail messages: headers, parts and charsets of any message.
// A reader may refuse an input with qlm::Error; anything else escaping is a finding.
#include "extract/readers.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qlm::ext_eml(qlm::fuzz::as_file(qlm::fuzz::text(data, size), ".eml"));
  } catch (const qlm::Error&) {
  }
  return 0;
}
