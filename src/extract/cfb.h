// Compound files (OLE2 structured storage): the container of legacy Office documents (Word 97,
// Excel 97, PowerPoint 97), a small file system of named streams inside one file. A read-only
// reader of its own: sectors of 512 or 4096 bytes, the allocation table however long, the mini
// stream, the root storage's entries.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qlm {

// One open compound file. Streams are read whole into memory, each at most a given number of
// bytes and never more than the file itself holds, whatever sizes the directory claims.
// Not shared between threads; one object serves one reader on one thread.
class CompoundFile {
 public:
  // Throws Error("CompoundFileError", ...) when the file is not a compound file or its header,
  // allocation table or directory cannot be read; Error("OSError", ...) when it cannot be opened.
  explicit CompoundFile(const std::filesystem::path& path);
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // True when the root storage holds an entry (stream or storage) of that name.
  bool has(const std::string& name) const;

  // The first `limit` bytes of the root's stream of that name (all of it when shorter); nothing
  // when there is no such stream. Throws Error("CompoundFileError", ...) when the stream's
  // sectors cannot be read.
  std::optional<std::string> read(const std::string& name, long long limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm
