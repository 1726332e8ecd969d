/*
 * Gives tests scratch folders, whole-file reads and writes, and runs of child programs with their
 * output captured. run_binary puts the built binary's path before the arguments and hands over to
 * run_program, which starts the child and waits for it.
 */
#include "test_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "util/process.h"

namespace qlm::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("qlm-test-" + std::to_string(rd()));
    std::error_code ec;
    // False comes back for an existing folder as well as for an error, so a taken name leads to
    // another number and the destructor removes only a folder made here.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // With an error_code these calls report failure instead of throwing, which in a destructor would
  // end the process.
  std::error_code ec;
  // Make everything writable again so tests that removed permissions still clean up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path binary_path() { return QLM_BINARY; }
fs::path source_dir() { return QLM_SOURCE_DIR; }

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, int timeout_s) {
  SpawnOptions o;
  o.search_path = false;
  o.env = env;
  o.out = o.err = Stdio::pipe;
  // At the time limit the program is killed and its status tells so (-9).
  Child::Output r = Child(argv, o).wait_output(timeout_s);
  return {r.status, std::move(r.out), std::move(r.err)};
}

RunResult run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int timeout_s) {
  std::vector<std::string> argv{binary_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, timeout_s);
}

}  // namespace qlm::test
