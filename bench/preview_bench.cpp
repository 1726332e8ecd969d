// Paged previews beside MuPDF's own tool: a PDF of many pages (made by mutool) with hits on every
// third page is indexed by real workers, then timed in this process and as mutool does the same
// work in the same run:
//   first preview   build() with no document open  | mutool pages (every page's size) + mutool
//                                                     draw -F stext of the hit pages
//   cached preview  build() with the document open  | the same two mutool runs
//   page image      render() of page 1 at 1000 px   | mutool draw -w 1000 -o page.png, page 1
// Prints medians and the ratio to mutool (target: cached preview and page image at most 1.5x).
//
//   ninja -C build bench_preview && build/bench/bench_preview [--pages 300] [--runs 9]
//                                                          [--binary build/quillmere]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/index.h"
#include "core/worker_pool.h"
#include "preview/paged.h"
#include "preview/preview.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int pages = 300;
  int runs = 9;
  fs::path binary;
};

const char* FILLER[] = {"river",   "boat",    "winter", "lantern", "meadow",  "copper",  "signal",
                        "orchard", "granite", "velvet", "thunder", "compass", "saffron", "ember"};

// One content stream per page: 40 lines of filler words, "harbour" in three lines of every third
// page.
void make_pdf(const fs::path& work, const fs::path& out, int pages) {
  std::vector<std::string> argv = {"mutool", "create", "-o", out.string()};
  for (int p = 0; p < pages; ++p) {
    fs::path f = work / ("p" + std::to_string(p) + ".txt");
    std::ofstream s(f);
    s << "%%MediaBox 0 0 612 792\n%%Font Helv Helvetica\n";
    for (int l = 0; l < 40; ++l) {
      std::string line;
      for (int w = 0; w < 10; ++w) line += std::string(FILLER[(p * 7 + l * 3 + w) % 14]) + " ";
      if (p % 3 == 0 && l % 13 == 5) line += "harbour";
      s << "BT /Helv 10 Tf 50 " << 760 - l * 18 << " Td (" << line << ") Tj ET\n";
    }
    argv.push_back(f.string());
  }
  auto r = qlm::run_process(argv);
  if (r.status != 0) throw std::runtime_error("mutool create failed: " + r.err);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_once(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

double time_median(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(time_once(f));
  return median(t);
}

void run_tool(const std::vector<std::string>& argv) {
  auto r = qlm::run_process(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
}

void row(const char* what, double ours, double tool) {
  std::printf("%-16s %10.1f ms %12.1f ms %8.2fx\n", what, ours, tool, ours / tool);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--pages")
      o.pages = std::stoi(argv[i + 1]);
    else if (a == "--runs")
      o.runs = std::stoi(argv[i + 1]);
    else if (a == "--binary")
      o.binary = argv[i + 1];
  }
  if (o.binary.empty()) o.binary = qlm::exe_path()->parent_path().parent_path() / "quillmere";
  const fs::path tmp =
      fs::temp_directory_path() / ("qlm_preview_bench_" + std::to_string(getpid()));
  const fs::path docs = tmp / "docs", pdf = docs / "long.pdf";
  fs::create_directories(docs);
  fs::create_directories(tmp / "work");
  int status = 0;
  try {
    make_pdf(tmp / "work", pdf, o.pages);
    qlm::set_worker_exe(o.binary);
    qlm::Index ix(tmp / "index.db");
    ix.add_root(docs.string());
    ix.run();
    const long long id = ix.search(qlm::SearchRequest{.q = "long"}).results.at(0).id;
    const std::vector<long long> hit_pages = ix.hit_locs(id, "harbour");
    std::string pages_arg;
    for (long long p : hit_pages)
      pages_arg += (pages_arg.empty() ? "" : ",") + std::to_string(p + 1);

    // mutool's side of a preview: every page's size, then the text of every hit page.
    auto mutool_preview = [&] {
      run_tool({"mutool", "pages", pdf.string()});
      run_tool({"mutool", "draw", "-F", "stext", "-o", "/dev/null", pdf.string(), pages_arg});
    };
    size_t hits = 0;
    const double first = time_once([&] { hits = qlm::build(ix, id, "harbour")["hits"].size(); });
    const double first_tool = time_once(mutool_preview);
    const double cached = time_median(o.runs, [&] { qlm::build(ix, id, "harbour"); });
    const double cached_tool = time_median(o.runs, mutool_preview);
    const double image = time_median(o.runs, [&] { qlm::render(ix, id, 1, 1000); });
    const double image_tool = time_median(o.runs, [&] {
      run_tool(
          {"mutool", "draw", "-w", "1000", "-o", (tmp / "page.png").string(), pdf.string(), "2"});
    });

    std::printf("%d pages, %zu hit pages, %zu hits, medians of %d runs\n", o.pages,
                hit_pages.size(), hits, o.runs);
    std::printf("%-16s %13s %15s %9s\n", "", "quillmere", "mutool", "ratio");
    row("first preview", first, first_tool);
    row("cached preview", cached, cached_tool);
    row("page at 1000 px", image, image_tool);
  } catch (const std::exception& e) {
    std::cerr << "bench_preview: " << e.what() << std::endl;
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return status;
}
