// The query translator and its highlight pattern: any query text gives an FTS5 expression and a
// pattern that marks a text without failing. The first byte picks prefix matching; the first
// line after it is the query and the rest the text to mark.
#include "fuzz_input.h"
#include "query/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool prefix = data[0] & 1;
  auto [query, rest] = qlm::fuzz::first_line(qlm::fuzz::text(data + 1, size - 1));
  qlm::Query q{std::string(query), prefix};
  q.mark_text(rest);
  qlm::fold(query);
  return 0;
}
