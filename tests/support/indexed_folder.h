// A real index over a folder of documents, indexed by real worker processes: tests put files under
// `root`, call run(), and look files up by their path relative to it. One thread.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/index.h"
#include "core/store.h"
#include "core/worker_pool.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm::test {

struct IndexedFolder {
  TempDir tmp;
  Index ix{tmp / "index.db"};
  std::filesystem::path root = tmp / "docs";
  IndexedFolder() {
    std::filesystem::create_directories(root);
    set_worker_exe(binary_path());
  }
  void run() {
    ix.add_root(root.string());
    ix.run();
  }
  long long id_of(const std::string& rel) { return file_id(ix, rel); }
  FileRecord record(const std::string& rel) { return file_of(ix, rel); }
  // Records the file as one whose extraction crashed a worker.
  void mark_crashed(const std::string& rel) {
    set_file_state(ix, rel, "error", std::string(CRASH_TEXT));
  }
};

}  // namespace qlm::test
