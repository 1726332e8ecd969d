// run_process (process.h): a program's outputs in full under a time limit, on every system.
#include <sstream>

#include "util/process.h"

namespace qlm {

namespace {

std::string _seconds_text(double s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SpawnOptions spawn;
  spawn.env = options.env;
  spawn.out = spawn.err = Stdio::pipe;
  // Its own group, so a time-out ends the programs it started as well.
  spawn.own_group = true;
  spawn.die_with_parent = true;
  Child child(argv, spawn);
  Child::Output o = child.wait_output(options.timeout_s);
  if (o.timed_out)
    throw Error("TimeoutExpired", "'" + argv[0] + "' timed out after " +
                                      _seconds_text(options.timeout_s) + " seconds");
  return {o.status, std::move(o.out), std::move(o.err)};
}

}  // namespace qlm
