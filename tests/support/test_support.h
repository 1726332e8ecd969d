// Helpers shared by the tests: temporary folders, files, and running the real binary.
#pragma once
#include <filesystem>
#include <map>
#include <string>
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

// The built binary and the source tree.
fs::path binary_path();
fs::path source_dir();

}  // namespace qlm::test
