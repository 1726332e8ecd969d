// The format table: every extension the system indexes, with its type (the filter the front-end
// offers) and the reader that extracts it. The type list, the paged-document test and dispatch
// are all read from this one table.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm {

namespace fs = std::filesystem;

constexpr long long MAX_SIZE = 314572800;  // files above this many bytes are not indexed

// The readers dispatch chooses from (extract.h declares them as ext_*).
enum class FormatReader { text, paged, image, docx, xlsx, pptx, odf, rtf, html, eml, csv, legacy };

struct Format {
  std::string_view ext;   // lower case, without the dot
  std::string_view type;  // one of the eight type names
  FormatReader reader;
};

// Every format, grouped by type in the order the types are listed.
const std::vector<Format>& FORMATS();

// The eight types with their extensions, in table order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& TYPES();

// Extension of a path: text after the last dot of the last component, lower-cased, when some
// character other than a dot stands before that dot; otherwise "".
std::string file_ext(const fs::path& path);

// The table's row for an extension (as file_ext gives it), or nothing.
const Format* format_of(std::string_view ext);

// Type name of the path's extension, or nothing when it has none in the table.
std::optional<std::string> file_type(const fs::path& path);

// True for the extensions read as paged documents (pdf, e-books, xps, cbz and images).
bool is_paged_ext(std::string_view ext);

}  // namespace qlm
