// Running outside programs: an argument vector (never a shell), the null device as standard
// input, both outputs captured in full, extra environment entries and a time limit.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm {

struct ProcessOptions {
  // Entries added to (or replacing those of) a copy of this process's environment.
  std::map<std::string, std::string> env;
  // Seconds the program may run; at the limit it is killed with its process group. 0: no limit.
  double timeout_s = 0;
};

struct ProcessResult {
  int status = 0;  // exit status, or minus the signal number that ended the program
  std::string out, err;
};

// Runs argv[0] with the arguments argv[1..] and waits for it. A program name without a slash is
// looked up on the PATH of the environment the program gets. Any thread may call it.
// Throws Error with kind "FileNotFoundError" / "PermissionError" / "OSError" when the program
// cannot be started, "TimeoutExpired" when the time limit ends it (it is killed and reaped first),
// and "ValueError" for an empty argv.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The first executable regular file called `name` in the folders of `path_list` (a PATH value,
// entries separated by ':'), or nothing. An empty entry stands for the current folder.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_list);

// The same on this process's PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace qlm
