// Legacy Office files, fed as whole compound files to the Word, Excel and PowerPoint 97 readers
// in turn (each input is tried as all three), then to the whole legacy reader as a .doc.
// A reader may refuse an input with qlm::Error; anything else escaping is a finding.
#include "extract/cfb.h"
#include "extract/legacy_office.h"
#include "extract/readers.h"
#include "fuzz_input.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = qlm::fuzz::as_file(qlm::fuzz::text(data, size), ".doc");
  try {
    qlm::CompoundFile file(path);
    for (auto reader : {qlm::_word97_doc, qlm::_excel97_doc, qlm::_powerpoint97_doc}) {
      try {
        reader(file);
      } catch (const qlm::Error&) {
      }
    }
  } catch (const qlm::Error&) {
  }
  try {
    qlm::ext_legacy(path);
  } catch (const qlm::Error&) {
  }
  return 0;
}
