// Entry point: the hidden extraction-worker mode first, then the command line.
#include <iostream>

#include "app/cli.h"
#include "app/selftest.h"
#include "app/startup.h"
#include "core/worker_pool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
