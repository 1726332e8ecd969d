/*
 * Puts one folder through an Index, one query through its search, and condenses both into a JSON
 * file of counts. Whatever throws on the way ends up as status 1.
 */
#include "app/selftest.h"

#include <iostream>

#include "core/data_dir.h"
#include "core/index.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/wide.h"

namespace qlm {

int run_selftest(const CliOptions& options) {
  try {
    prepare_ocr_temp();
    // Declared before the index, so destroyed after it, also when something throws.
    struct Cleanup {
      ~Cleanup() { remove_ocr_temp(); }
    } cleanup;
    Index index;
    index.add_root(options.selftest);
    index.run(false);
    SearchRequest request;
    request.q = options.query;
    request.limit = 10000;
    SearchResult answer = index.search(request);
    Json by_type = Json::object();
    // Tallies returned results only: types a, b, a give a 2 and b 1, with 0 as the start for a new
    // type.
    for (const auto& r : answer.results) by_type[r.type] = by_type.value(r.type, 0) + 1;
    Json summary;
    summary["files"] = answer.total_files;
    summary["by_type"] = by_type;
    summary["indexed"] = index.stats()["files"];
    summary["errors"] = index.status().errors;
    summary["ocr"] = ocr_available();
    fs::path out =
        options.selftest_out.empty() ? data_dir() / "selftest.json" : path_of(options.selftest_out);
    write_private_file(out, to_json(summary));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qlm
