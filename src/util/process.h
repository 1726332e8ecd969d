// Starting outside programs: the one spawner of this program (helper programs, extraction
// workers, the browser, the binary under test), and run_process built on it for programs whose
// outputs are captured in full under a time limit. Always an argument vector, never a shell.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

#if defined(_WIN32) && !defined(SIGKILL)
// Windows has no signals to send: Child::kill ends the program (and its job) with the exit code
// minus the number, so its status reads as on other systems.
#define SIGKILL 9
#endif

namespace qlm {

// Where one of a child's standard streams goes: the null device, a pipe whose other end the
// Child holds, or the same file as this process's.
enum class Stdio { null, pipe, inherit };

struct SpawnOptions {
  // A program name without a slash is looked up on the PATH of the environment the child gets;
  // false runs argv[0] exactly as given.
  bool search_path = true;
  // Entries added to (or replacing those of) a copy of this process's environment.
  std::map<std::string, std::string> env;
  // Keys removed from that copy before `env` is added; "X*" removes every key that starts with X.
  std::vector<std::string> unset_env;
  Stdio in = Stdio::null;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // The child leads a process group of its own, so kill() reaches the programs it starts as well.
  bool own_group = false;
  // The child is killed (SIGKILL) when the thread that started it ends, above all when this
  // process dies in any way (Linux; elsewhere without effect). A parent that is already gone by
  // the time the child asks for this is noticed: the child then ends before running the program.
  // Only for children that must not outlive their starter: a browser or file opener left running
  // on purpose is started without it.
  bool die_with_parent = false;
  // Windows: the most memory the program may commit, in bytes, enforced by its job (it is ended
  // when it asks for more); 0 for no limit. Elsewhere without effect: programs there limit their
  // own address space.
  unsigned long long memory_limit = 0;
};

// Thrown when a program cannot be started: kind "FileNotFoundError", "PermissionError" or
// "OSError", message "[Errno N] text: 'program'", and the system's error number.
class SpawnError : public Error {
 public:
  SpawnError(int errno_value, const std::string& program);
  int errno_value() const { return errno_value_; }

 private:
  int errno_value_;
};

// A started program. Owns its process id until the program has been reaped or given to detach(),
// and the parent ends of its pipes. Move-only; a moved-from or detached Child is empty (pid -1)
// and destroys without effect. Destroying a Child whose program has not been reaped kills it (with
// its group when it has one) with SIGKILL and reaps it, so no path leaves a stray process behind.
// One Child is used by one thread at a time.
//
// In the child, every descriptor above standard error is closed, no signal is blocked and SIGPIPE
// has its default action, whatever this process holds, blocks or ignores.
class Child {
 public:
  // Starts argv[0] with the arguments argv[1..]. Throws SpawnError when the program cannot be
  // started, Error "ValueError" for an empty argv, Error "OSError" when a pipe or the null device
  // cannot be opened.
  explicit Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent ends of the pipes (-1 for a stream that is not a pipe, or once closed). Writes to
  // in_fd() after the program has ended fail with EPIPE (SIGPIPE when this process does not
  // ignore it).
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  // Closes our end of the input pipe: the program reads end-of-file.
  void close_in();

  // Waits for the program to end and reaps it (once; later calls give the same status). The
  // status is the exit status, or minus the number of the signal that ended the program.
  int wait();
  // The status if the program has ended (reaping it), nothing while it runs.
  std::optional<int> try_wait();
  // The status if the program ends within `seconds`, nothing if it is still running then.
  std::optional<int> wait_for(double seconds);

  struct Output {
    int status = 0;          // as wait() gives it
    std::string out, err;    // what the piped outputs carried
    bool timed_out = false;  // the limit ended the program
  };
  // Reads the piped outputs (closing them) until both reach end-of-file, then waits for the
  // program. With `timeout_s` > 0, a program still running or still holding an output open that
  // long after the call is killed as kill() does and reaped, with timed_out set and the output
  // read until then kept. Throws Error "OSError" when poll fails.
  Output wait_output(double timeout_s = 0);

  // Sends `sig` to the program, and to its whole group when it has its own. Does nothing once the
  // program has been reaped.
  void kill(int sig);

  // Gives the program up: our pipe ends are closed, and it is reaped in the background whenever
  // it ends, leaving no zombie. This object is empty afterwards.
  void detach();

 private:
  void _end();  // kills and reaps an unreaped program, closes our pipe ends and handles
  void _close_fds();
  static void _close_fd(int fd);  // the system's close of a descriptor
  void _close_native();  // closes what native_ holds
  void _release();       // forgets everything without touching it (after a move or detach)
  // The end of wait_output once the outputs are read (or the limit came): the program's status,
  // or, at the limit, the program killed and reaped.
  void _finish_output(Output& r, bool limited, std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  // What one system holds beyond the process id: on Windows the program's handle, until reaped
  // or detached, and its job (the group, the death signal), when it has one.
  struct Native {
#if defined(_WIN32)
    void* process = nullptr;
    void* job = nullptr;
#endif
  };
  [[no_unique_address]] Native native_;
};

// Waits until at least one of `fds` (parent ends of Child pipes) has bytes to read or has reached
// end-of-file, at most `timeout_ms` milliseconds, and says which are ready (all false at the
// limit). An interrupted wait comes back early with none ready. Throws Error("OSError") when the
// system cannot wait. Any thread, for pipes it owns.
std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms);

struct ProcessOptions {
  // Entries added to (or replacing those of) a copy of this process's environment.
  std::map<std::string, std::string> env{};
  // Seconds the program may run; at the limit it is killed with its process group. 0: no limit.
  double timeout_s = 0;
};

struct ProcessResult {
  int status = 0;  // exit status, or minus the signal number that ended the program
  std::string out, err;
};

// Runs argv[0] with the arguments argv[1..] in a process group of its own, with the null device
// as standard input, killed when the calling thread or this process ends, and waits for it. A
// program name without a slash is looked up on the PATH of the environment the program gets. Any
// thread may call it. Throws Error with kind "FileNotFoundError" / "PermissionError" / "OSError"
// when the program cannot be started, "TimeoutExpired" when the time limit ends it (it is killed
// and reaped first), and "ValueError" for an empty argv.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The first executable regular file called `name` in the folders of `path_list` (a PATH value,
// entries separated by ':'), or nothing. An empty entry stands for the current folder.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_list);

// The same on this process's PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace qlm
