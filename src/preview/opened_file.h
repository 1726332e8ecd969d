// A document file opened for a preview and checked after opening, so that a file swapped for a
// pipe, socket or device between a look at its path and its use can neither block the preview
// nor be read: the libraries then read the very file that was checked.
//
// Threads: any thread may make one; one object is used by one thread.
#pragma once
#include <filesystem>
#include <string>

namespace qlm {

namespace fs = std::filesystem;

class OpenedFile {
 public:
  // Opens `path` for reading without waiting (opening a pipe with no writer returns at once) and
  // keeps it only when the opened file is a regular file. Throws Error("OSError", "<reason>:
  // '<path>'") when it cannot be opened, Error("OSError", "Not a regular file: '<path>'") for
  // anything else than a regular file.
  explicit OpenedFile(const fs::path& path);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  const fs::path& path() const { return path_; }
  // The opened file's modification time in seconds, and its size in bytes.
  double mtime() const { return mtime_; }
  long long size() const { return size_; }
  // A name under which a library opens this very file, whatever the path names by then: the
  // descriptor's entry in /proc on Linux, the path elsewhere. Valid while this object lives.
  fs::path reach() const;

 private:
  fs::path path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  double mtime_ = 0;
  long long size_ = 0;
};

}  // namespace qlm
