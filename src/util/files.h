// Reading a file's bytes, whole or up to a limit: the one place files are read into memory; and
// writing a file readable by its owner only. Any thread may call these; nothing is kept between
// calls.
#pragma once
#include <filesystem>
#include <string>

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
