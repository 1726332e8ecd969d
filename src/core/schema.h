// The index database's schema: the statements that create every table, and the columns of the
// file table in the order records list them. Tables: roots, files, segs (the full-text table),
// ocr, settings, skipped and reread.
#pragma once
#include <array>
#include <string_view>

namespace qlm {

// Creates each table that is missing; run by the Store on every connection to a new file.
extern const char* const SCHEMA;

// The columns of `files` in table order: the order of a file record and of its JSON.
inline constexpr std::array<std::string_view, 14> FILE_COLUMNS = {
    "id",    "root_id", "rel",   "name",   "ext",    "type",   "size",
    "mtime", "kind",    "pages", "seg_lo", "seg_hi", "status", "error"};

// The position of a column in FILE_COLUMNS; a name not there does not compile.
consteval int file_column(std::string_view name) {
  for (size_t i = 0; i < FILE_COLUMNS.size(); ++i)
    if (FILE_COLUMNS[i] == name) return static_cast<int>(i);
  throw "no such column in files";
}

}  // namespace qlm
