# Sourced by scripts/test.sh (and by hand before running tests of build-asan or build-tsan): the
# sanitizer settings every checked test and every process it starts (the application, its
# workers) run with.
_qlm_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Stop at the first error of any kind, and report leaks: the application frees what it owns, so
# a leak at exit is a finding. Suppressions cover only outside libraries' process-lifetime data.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=${_qlm_scripts}/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Stop at the first race; the suppressions name only races inside uninstrumented outside code.
# Thread leaks are not reported: the in-process server fixtures never free what their detached
# threads use (tests/support/server_fixture.h), so a run thread started through the API is never
# joined before the test process ends. Races on those threads are still reported.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=${_qlm_scripts}/tsan.supp"
unset _qlm_scripts
