// Plain text as the readers share it: bytes decoded by their byte order mark or a guess, lines
// split at every break, blank text told apart, and text made into paragraph blocks.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/doc.h"
#include "extract/limits.h"

namespace qlm {

// Reads at most `limit` bytes and decodes them (BOMs, UTF-8, UTF-16 guess, Windows-1252).
// Throws Error("OSError", ...) when the file cannot be opened or read.
std::string read_text(const std::filesystem::path& path, long long limit = MAX_TEXT);

// Decodes bytes by the same rules as read_text.
std::string decode_text(std::string_view bytes);

// One block per non-blank line (split at line feeds), html "<p>{esc(line)}</p>".
Doc _paragraph_doc(const std::string& text, std::optional<std::string> notice = std::nullopt);

// Lines of a text at every line break of the plain-text reader (LF, CR, CRLF, VT, FF, FS, GS, RS,
// NEL, LS, PS); a break at the very end starts no further line.
std::vector<std::string> split_lines(const std::string& text);

// True when the text holds only Unicode white space (or nothing).
bool is_blank(std::string_view s);

}  // namespace qlm
