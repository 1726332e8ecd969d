// Plain text files: any bytes decode (encoding guess included) and split into blocks.
// A reader may refuse an input with qlm::Error; anything else escaping is a finding.
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto path = qlm::fuzz::as_file(qlm::fuzz::text(data, size), ".txt");
    qlm::read_text(path);
    qlm::ext_text(path);
  } catch (const qlm::Error&) {
  }
  return 0;
}
