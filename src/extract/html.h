// Web pages: HTML to plain text, decoding an HTML file, and removing active content before a page
// is shown. Nothing here keeps state between calls; every function may be called from any thread.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/html_tags.h"

namespace qlm {

// Elements whose text (and image descriptions) is left out.
constexpr std::array<std::string_view, 5> SKIPPED_TAGS = {"script", "style", "noscript", "template",
                                                          "svg"};

// Plain text of HTML (UTF-8): block elements start lines, table cells end with a blank, img alt
// texts stand between blanks, skipped elements give nothing; runs of blanks become one blank, runs
// of empty lines one line break, and the ends are trimmed. Never fails on malformed markup.
std::string html_to_text(std::string_view html);

// The decoded text (UTF-8) of at most MAX_TEXT bytes of an HTML file: the character set named by a
// meta element in the first 4096 bytes, else UTF-8, else Windows-1252. A byte order mark is not
// looked for. Throws Error("OSError", ...) when the file cannot be opened or read.
std::string read_html(const std::filesystem::path& path);

// The same decoding on bytes already read.
std::string decode_html(std::string_view bytes);

// The HTML with script-like elements, base/meta/link tags, event-handler attributes and
// javascript: URLs in href and src removed; all other markup is left as it stands. Invalid UTF-8
// is replaced first. The result is meant only for a frame sandboxed against scripts. Throws
// Error("RegexError", ...) if the regular-expression engine gives up, rather than pass the page on.
std::string sanitize_html(std::string_view html);

}  // namespace qlm
