// Members of ZIP containers read the way document parts are sent: the size the archive states is
// taken as the answer's length and the member is inflated piece by piece against it. The first
// line names one member to read; every member named in the archive is read as well.
// A hostile archive may be refused with qlm::Error; anything else escaping is a finding.
#include "extract/zip.h"
#include "fuzz_input.h"
#include "util/error.h"

namespace {

// Parts above this are refused by the route before any byte is read.
constexpr long long LARGEST = 8LL << 20;

void _read(const qlm::Zip& zip, const std::string& name) {
  const auto stated = zip.size(name);
  if (!stated || *stated > LARGEST) return;
  qlm::ZipMember member(zip, name, *stated);
  char buf[1 << 14];
  long long total = 0;
  while (size_t got = member.read(buf, sizeof buf)) total += static_cast<long long>(got);
  if (total > *stated) __builtin_trap();  // the stated length is a bound the reader keeps
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [name, archive] = qlm::fuzz::first_line(qlm::fuzz::text(data, size));
  try {
    qlm::Zip zip(qlm::fuzz::as_file(archive, ".zip"));
    try {
      _read(zip, std::string(name));
    } catch (const qlm::Error&) {
    }
    int n = 0;
    for (const auto& member : zip.names()) {
      if (++n > 16) break;
      try {
        _read(zip, member);
      } catch (const qlm::Error&) {
      }
    }
  } catch (const qlm::Error&) {
  }
  return 0;
}
