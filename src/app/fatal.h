// The fatal-fault handler: on SIGSEGV, SIGFPE, SIGABRT, SIGBUS or SIGILL it writes the stack of
// the faulting thread and then of every other thread of the process to standard error, and lets
// the process die of the same signal.
#pragma once

namespace qlm {

// Installs the handler for the whole process. Call once, early, from the main thread.
void install_fatal_handler();

}  // namespace qlm
