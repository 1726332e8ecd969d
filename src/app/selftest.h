// The hidden self-test: index one folder in the foreground, search once, write a summary.
#pragma once
#include "app/cli.h"

namespace qlm {

// Runs the self-test; returns the process exit status (0, or 1 with the message on stderr).
int run_selftest(const CliOptions& options);

}  // namespace qlm
