// RTF source to plain text.
#include "extract/rtf.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::rtf_to_text(qlm::fuzz::text(data, size));
  return 0;
}
