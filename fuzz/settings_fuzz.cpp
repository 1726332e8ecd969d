// Settings as posted: any text goes through the JSON parser and the store's checks, and whatever
// the store accepted reads back as settings of the allowed types.
#include "core/store.h"
#include "fuzz_input.h"
#include "util/error.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: a Store must not outlive its thread's connections, which are thread-local
  // and so end before any static object would.
  static qlm::Store& store =
      *new qlm::Store(qlm::fuzz::as_file("", ".db").parent_path() / "settings.db");
  qlm::Json values;
  try {
    values = qlm::parse_json(std::string(qlm::fuzz::text(data, size)));
    store.set_settings(values);
  } catch (const qlm::Error&) {
  }
  qlm::Json problems;
  qlm::to_json(store.settings(&problems));
  return 0;
}
