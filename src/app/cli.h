// The command line: options, help, and the hand-over to the self-test or to start-up.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qlm {

struct CliOptions {
  int port = 0;
  bool no_browser = false;
  bool browser = false;
  std::string selftest;  // empty: no self-test
  std::string query;
  std::string selftest_out;
};

// Result of parsing: the options, or an exit status with the text to print (help on stdout for
// status 0, usage and error on stderr for status 2).
struct CliParse {
  std::optional<CliOptions> options;
  int status = 0;
  std::string out, err;
};

CliParse parse_cli(const std::vector<std::string>& args);

extern const char* const USAGE;
extern const char* const DESCRIPTION;

}  // namespace qlm
