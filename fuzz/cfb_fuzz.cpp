// The compound-file container alone: any input is opened and the streams the legacy readers ask
// for are read whole. Damage must end in qlm::Error, never a hang, an overread or a crash.
#include "extract/cfb.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = qlm::fuzz::as_file(qlm::fuzz::text(data, size), ".doc");
  try {
    qlm::CompoundFile file(path);
    for (const char* name :
         {"WordDocument", "0Table", "1Table", "Workbook", "Book", "PowerPoint Document",
          "Current User", "EncryptedSummary", "\x05SummaryInformation"}) {
      try {
        file.has(name);
        file.read(name, 1 << 24);
      } catch (const qlm::Error&) {
      }
    }
  } catch (const qlm::Error&) {
  }
  return 0;
}
