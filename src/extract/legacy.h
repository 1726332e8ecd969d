// Legacy binary Office files (doc, xls, ppt, wpd). Word, Excel and PowerPoint 97 files are read
// through their compound file (legacy_office.h). A file those readers cannot parse (a damaged
// one, an older version, a WordPerfect file) goes to textutil on macOS, and last to a scan for
// text runs, which says so in its notice. The pieces are exposed so that tests can drive each one
// on any system.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/doc.h"

namespace qlm {

constexpr const char* LEGACY_NOTICE = "Legacy binary format - text-only preview";
constexpr int TEXTUTIL_TIMEOUT_S = 60;

// True for the paths textutil is asked to read: names ending in ".doc" or ".wpd", any case.
bool _textutil_wants(const std::filesystem::path& path);

// The command line: the program, "-convert", "txt", "-stdout", the path.
std::vector<std::string> _textutil_argv(const std::filesystem::path& program,
                                        const std::filesystem::path& path);

// Runs the program with a null standard input and both outputs captured, killing it after
// `timeout_s` seconds. The paragraphs of its output (UTF-8, invalid sequences replaced) when it
// exits with status 0 and prints something other than white space; nothing on any failure.
std::optional<Doc> _textutil_doc(const std::filesystem::path& program,
                                 const std::filesystem::path& path, int timeout_s);

// The text runs of a binary file: UTF-16 little-endian runs of four or more characters, then,
// when those hold fewer than 200 characters, single-byte runs of six or more; only runs in which
// more than half of the characters are letters are kept, one block each, with LEGACY_NOTICE.
Doc _legacy_scan(std::string_view bytes);

// The Doc of the compound-file reader the extension of `name` (of `path` when empty) names (doc,
// xls, ppt), read from `path`; nothing when there is none or it cannot parse the file. Throws
// Error("OSError", ...) when the file cannot be read.
std::optional<Doc> _office_doc(const std::filesystem::path& path,
                               const std::filesystem::path& name = {});

}  // namespace qlm
