// Hit marking in HTML: the first line is the query, the rest the HTML whose text gets marked.
#include "fuzz_input.h"
#include "query/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [query, html] = qlm::fuzz::first_line(qlm::fuzz::text(data, size));
  qlm::Query q{std::string(query)};
  q.mark_html(html);
  return 0;
}
