// Helpers shared by the tests: temporary folders, files, and running the real binary.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qlm::test {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Writes bytes to a file (creating parent folders).
void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs the built quillmere binary with `args`, extra environment entries and a time limit.
RunResult run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, int timeout_s = 120);

// Runs any program, argv[0] given by its path, with an argument vector; captures both outputs. At
// the time limit the program is killed and the status is -9.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {}, int timeout_s = 120);

// How long a test waits for something that should come before it gives up: a guard that ends a
// hung test, far longer than any wait takes on a loaded machine; never a measure of speed.
inline constexpr double HANG_GUARD_S = 180;

// Polls `pred` every 20 ms until it holds or `guard_s` pass.
template <class F>
bool eventually(F&& pred, double guard_s = HANG_GUARD_S) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(guard_s);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The built binary and the source tree.
fs::path binary_path();
fs::path source_dir();

}  // namespace qlm::test
