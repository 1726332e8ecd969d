// What the HTML readers and the marker agree on about markup: the elements that break a line of
// text, and the attributes of a start tag as written. Constants and pure functions; any thread.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm {

// Elements whose start and end tags each begin a new line of text.
constexpr std::array<std::string_view, 24> BLOCK_TAGS = {
    "p",   "br",    "dd",    "dt",     "h1",     "h2",      "h3",      "h4",
    "h5",  "h6",    "hr",    "li",     "ol",     "tr",      "ul",      "div",
    "pre", "table", "title", "footer", "header", "article", "section", "blockquote"};

// True when `name` (lower case) is one of BLOCK_TAGS.
bool is_block_tag(std::string_view name);

// The attributes of a start tag as written ("<img alt='x' src=y>"), in order: each name in lower
// case with its raw value, quotes included ("" for an attribute without a value). Lenient: never
// fails, whatever the tag holds.
std::vector<std::pair<std::string, std::string_view>> raw_attributes(std::string_view tag);

// A raw attribute value without its quotes (an unclosed quote runs to the end) and with its
// character references decoded.
std::string attribute_text(std::string_view raw);

}  // namespace qlm
