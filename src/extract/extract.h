// Dispatch by extension through the format table (formats.h), the readers, the reader constants
// and the small helpers every reader shares.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/doc.h"
#include "extract/formats.h"
#include "util/json.h"

namespace qlm {

namespace fs = std::filesystem;

// Most bytes any reader reads, and most characters of text any document yields (text_budget.h).
constexpr long long MAX_TEXT = 31457280;
constexpr int LINES_PER_BLOCK = 40;
constexpr int MAX_ROWS = 20000;

// Turns a member name inside a ZIP-based document into a URL (previews only).
using PartUrl = std::function<std::string(const std::string&)>;

// The options record from a map (settings or worker options); missing keys take defaults,
// a null or non-object value gives all defaults, other keys are ignored.
Options options_from(const Json& map);

// Extracts the file with the reader the format table gives its extension (the plain-text reader
// for one not in the table). Every reader failure propagates. The
// answer holds at most MAX_TEXT characters of text, cut by the rule of text_budget.h.
Doc extract(const fs::path& path, const Options& options = {}, const PartUrl& part_url = nullptr);

// The same for a file reached through another name: the reader is chosen (and a table named) by
// `path`, and reads the bytes at `read_from` (a name for an already opened and checked file).
Doc extract_from(const fs::path& path, const fs::path& read_from, const Options& options = {},
                 const PartUrl& part_url = nullptr);

// Reads at most `limit` bytes and decodes them (BOMs, UTF-8, UTF-16 guess, Windows-1252).
// Throws Error("OSError", ...) when the file cannot be opened or read.
std::string read_text(const fs::path& path, long long limit = MAX_TEXT);

// Decodes bytes by the same rules as read_text.
std::string decode_text(std::string_view bytes);

// One block per non-blank line (split at line feeds), html "<p>{esc(line)}</p>".
Doc _paragraph_doc(const std::string& text, std::optional<std::string> notice = std::nullopt);

// Lines of a text at every line break of the plain-text reader (LF, CR, CRLF, VT, FF, FS, GS, RS,
// NEL, LS, PS); a break at the very end starts no further line.
std::vector<std::string> split_lines(const std::string& text);

// True when the text holds only Unicode white space (or nothing).
bool is_blank(std::string_view s);

// Readers. Each takes a path and gives a Doc, or throws.
Doc ext_text(const fs::path& path);
Doc ext_paged(const fs::path& path, const Options& options);
Doc ext_image(const fs::path& path, const Options& options);
Doc ext_docx(const fs::path& path, const PartUrl& part_url);
Doc ext_xlsx(const fs::path& path);
// `name` names the file when `path` is only a way to reach it (the table's name, the dialect
// guessed from the extension); empty: `path` itself.
Doc ext_csv(const fs::path& path, const fs::path& name = {});
Doc ext_pptx(const fs::path& path);
Doc ext_odf(const fs::path& path);
Doc ext_rtf(const fs::path& path);
Doc ext_html(const fs::path& path);
Doc ext_eml(const fs::path& path);
Doc ext_legacy(const fs::path& path);

}  // namespace qlm
