#include "app/selftest.h"

#include <fstream>
#include <iostream>

#include "core/data_dir.h"
#include "core/index.h"
#include "util/error.h"
#include "util/json.h"

namespace qlm {

int run_selftest(const CliOptions& options) {
  try {
    Index index;
    index.add_root(options.selftest);
    index.run(false);
    SearchRequest request;
    request.q = options.query;
    request.limit = 10000;
    SearchResult answer = index.search(request);
    Json by_type = Json::object();
    for (const auto& r : answer.results) by_type[r.type] = by_type.value(r.type, 0) + 1;
    Json summary;
    summary["files"] = answer.total_files;
    summary["by_type"] = by_type;
    summary["indexed"] = index.stats()["files"];
    summary["errors"] = index.status().errors;
    summary["ocr"] = ocr_available();
    fs::path out = options.selftest_out.empty() ? data_dir() / "selftest.json"
                                                : fs::path(options.selftest_out);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << to_json(summary);
    f.close();
    if (!f) throw Error("OSError", "Cannot write " + out.string());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qlm
