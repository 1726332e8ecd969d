// The keyword-in-context listing over one indexed file: any query and any text give a listing
// within its bounds. The first byte picks prefix matching and the context words (0 to 255, above
// the cap); the first line after it is the query; the rest is the file's text, one segment per
// form feed.
#include <unistd.h>

#include "core/index.h"
#include "fuzz_input.h"
#include "index_rows.h"

namespace {

qlm::Index& index() {
  static qlm::Index* ix = [] {
    auto db = std::filesystem::temp_directory_path() /
              ("qlm-fuzz-context-" + std::to_string(static_cast<long>(getpid())) + ".db");
    std::filesystem::remove(db);
    auto* made = new qlm::Index(db);
    qlm::test::add_root_row(*made, "/fuzz");
    return made;
  }();
  return *ix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto [query, rest] = qlm::fuzz::first_line(qlm::fuzz::text(data + 1, size - 1));
  qlm::Index& ix = index();
  ix.store().write([](qlm::Db& d) { d.exec("DELETE FROM segs; DELETE FROM files"); });
  qlm::test::FileRows rows{"f.txt", {}};
  long long loc = 0;
  while (true) {
    auto ff = rest.find('\f');
    rows.segs.push_back({loc++, std::string(rest.substr(0, ff))});
    if (ff == std::string_view::npos) break;
    rest.remove_prefix(ff + 1);
  }
  qlm::test::add_file_rows(ix, 1, rows);
  qlm::ContextRequest r;
  r.search.q = std::string(query);
  r.search.prefix = data[0] & 1;
  r.words = data[0];
  const qlm::ContextListing out = ix.context(r);
  long long listed = 0;
  for (const auto& f : out.files) listed += static_cast<long long>(f.hits.size());
  if (out.total) {
    long long total = *out.total;
    if (listed > qlm::CONTEXT_LIST_HITS || listed > total || total > qlm::CONTEXT_COUNT_HITS) {
      __builtin_trap();
    }
  } else if (listed) {
    __builtin_trap();
  }
  return 0;
}
