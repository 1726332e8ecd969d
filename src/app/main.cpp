// Entry point: the hidden extraction-worker mode first, then the command line.
#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <iostream>

#include "app/cli.h"
#include "app/selftest.h"
#include "app/startup.h"
#include "core/worker_pool.h"
#include "util/wide.h"

namespace {

// The arguments after the program's name, as UTF-8. Windows gives main() its arguments in the
// ANSI code page, which cannot hold every name: they are taken from the wide command line.
std::vector<std::string> _args(int argc, char** argv) {
#if defined(_WIN32)
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide) {
    for (int i = 1; i < n; ++i) out.push_back(qlm::from_wide(wide[i]));
    LocalFree(wide);
    // What the program writes is UTF-8; a console shows it as such.
    SetConsoleOutputCP(CP_UTF8);
    return out;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = _args(argc, argv);
  if (!args.empty() && args[0] == qlm::WORKER_FLAG) return qlm::worker_main(args);
  qlm::CliParse p = qlm::parse_cli(args);
  if (!p.options) {
    std::cout << p.out;
    std::cerr << p.err;
    return p.status;
  }
  const qlm::CliOptions& o = *p.options;
  if (!o.selftest.empty()) return qlm::run_selftest(o);
  qlm::StartOptions start;
  start.show = o.no_browser ? qlm::Show::none : o.browser ? qlm::Show::browser : qlm::Show::window;
  if (o.port) start.port = o.port;
  return qlm::start_app(start);
}
