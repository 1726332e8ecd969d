// Reading a file's bytes, whole or up to a limit: the one place files are read into memory; and
// writing a file readable by its owner only. Any thread may call these; nothing is kept between
// calls.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlm {

// Every byte of the file. Throws Error("OSError", "Cannot open file: <path>") when it cannot be
// opened, Error("OSError", "Cannot read file: <path>") when reading fails.
std::string read_file(const std::filesystem::path& path);

// At most `limit` bytes from the start of the file (none for a limit of 0 or less). A file whose
// size is not known ahead, or that grows while read, is read on up to the limit. Throws as
// read_file.
std::string read_file_prefix(const std::filesystem::path& path, long long limit);

// The file's last modification, in seconds since the Unix epoch with fraction (links followed).
// Throws Error("OSError", "<reason>: '<path>'") when it cannot be asked.
double modified_time(const std::filesystem::path& path);

// What a folder walk needs to know of one entry, links followed; `link` tells whether the entry
// itself is a symbolic link (on Windows: any reparse point, junctions included).
struct EntryInfo {
  enum class Kind { none, broken, folder, file, other };
  Kind kind = Kind::none;  // none: nothing there; broken: a link whose target cannot be reached;
                           // other: a pipe, socket or device
  bool link = false;
  long long size = 0;
  long long mtime_s = 0;  // last modification: seconds since the Unix epoch
  long mtime_ns = 0;      // and nanoseconds within that second
  double mtime() const { return static_cast<double>(mtime_s) + mtime_ns / 1e9; }
};

// The entry at `path` (never opens a file, so a pipe's entry never blocks).
EntryInfo entry_info(const std::filesystem::path& path);

// The names (UTF-8) of a folder's entries without "." and "..", in the system's listing order;
// nothing when the folder cannot be read.
std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& dir);

#if defined(_WIN32)
// Seconds since the Unix epoch for a Windows file time (100 ns steps since 1601).
double unix_seconds(unsigned long long file_time);
#endif

// Windows: gives the folder a protected access list that grants its owner everything and no one
// else anything, passed on to everything made in it later; false when the file system refuses
// (a FAT stick has no access lists). Elsewhere permissions serve instead.
#if defined(_WIN32)
bool make_owner_only_folder(const std::filesystem::path& dir);
#endif

// Creates or replaces `path` with `bytes`, readable and writable by its owner only, also when a
// file with wider permissions was there before (a link in its place is refused). Throws
// Error("OSError", "Cannot write <path>: <reason>").
void write_private_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qlm
