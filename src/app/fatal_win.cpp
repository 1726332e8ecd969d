// The fatal-fault handler on Windows (fatal.h): an unhandled structured exception (access
// violation, division by zero, illegal instruction, stack overflow, abort) writes its code, the
// faulting thread's stack as return addresses, then every other thread's, to standard error, and
// the process ends with the exception's code.
#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "app/fatal.h"

namespace qlm {
namespace {

// Everything below runs while the process is failing: no allocation, only direct writes.

constexpr int MAX_FRAMES = 64;
std::atomic<int> IN_FATAL{0};

void _write(const char* s) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD n = 0;
  if (err && err != INVALID_HANDLE_VALUE)
    WriteFile(err, s, static_cast<DWORD>(strlen(s)), &n, nullptr);
}

void _write_hex(unsigned long long v) {
  char buf[20] = "0x";
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  for (int i = 0; i < n; ++i) buf[2 + i] = digits[n - 1 - i];
  buf[2 + n] = '\0';
  _write(buf);
}

void _write_number(unsigned long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  _write(buf + i);
}

// Unwinds from `ctx` through the functions' unwind tables, one return address a line, with the
// module's base so an address can be looked up in the map file.
void _walk(CONTEXT ctx) {
  for (int i = 0; i < MAX_FRAMES && ctx.Rip; ++i) {
    DWORD64 base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &base, nullptr);
    _write("  ");
    _write_hex(ctx.Rip);
    HMODULE mod = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(ctx.Rip), &mod)) {
      _write(" (module ");
      _write_hex(reinterpret_cast<unsigned long long>(mod));
      _write(" + ");
      _write_hex(ctx.Rip - reinterpret_cast<DWORD64>(mod));
      _write(")");
    }
    _write("\n");
    if (!fn) {
      // A leaf function: its return address is on top of the stack.
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, ctx.Rip, fn, &ctx, &handler_data, &frame, nullptr);
  }
}

void _dump_other_threads() {
  const DWORD self = GetCurrentThreadId(), pid = GetCurrentProcessId();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    _write("(other threads' stacks unavailable)\n");
    return;
  }
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != pid || te.th32ThreadID == self) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, te.th32ThreadID);
    if (!t) continue;
    _write("Thread (thread ");
    _write_number(te.th32ThreadID);
    _write("):\n");
    CONTEXT ctx{};
    ctx.ContextFlags = CONTEXT_FULL;
    if (SuspendThread(t) != static_cast<DWORD>(-1) && GetThreadContext(t, &ctx))
      _walk(ctx);
    else
      _write("  (stack unavailable)\n");
    CloseHandle(t);  // left suspended: the process ends next
  }
  CloseHandle(snap);
}

LONG WINAPI _on_fatal(EXCEPTION_POINTERS* info) {
  if (IN_FATAL.exchange(1)) {
    // Another thread is already reporting; it will end the process.
    Sleep(INFINITE);
  }
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  _write("\nFatal exception ");
  _write_hex(code);
  _write(" at ");
  _write_hex(reinterpret_cast<unsigned long long>(info->ExceptionRecord->ExceptionAddress));
  _write("\nFaulting thread (thread ");
  _write_number(GetCurrentThreadId());
  _write("):\n");
  _walk(*info->ContextRecord);
  _dump_other_threads();
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() and a failed assert raise SIGABRT, which is no structured exception: made into one so
// that the same report is written.
void _on_abort(int) { RaiseException(STATUS_FATAL_APP_EXIT, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

}  // namespace

void install_fatal_handler() {
  // A stack overflow leaves no stack to report on unless some is kept back for the handler.
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
  // No system error dialog: a failing worker must end, not wait for someone to click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(_on_fatal);
  std::signal(SIGABRT, _on_abort);
}

}  // namespace qlm
#endif
