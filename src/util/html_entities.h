// HTML character references: decoding text content by the HTML5 rules, and escaping text for
// HTML.
#pragma once
#include <string>
#include <string_view>

namespace qlm {

// Decodes every character reference in `text` as an HTML5 parser does in text content: named
// references from the HTML5 table (the longest name that matches; the legacy names also without
// their ";"), decimal "&#NN;" and hexadecimal "&#xHH;" references with or without ";". Numeric
// values 0, beyond U+10FFFF or in the surrogate range become U+FFFD; 0x80..0x9F take their
// Windows-1252 meaning. Anything that is not a reference ("&", "&#;", "&nosuch;") stays as is.
std::string html_unescape(std::string_view text);

// The one character reference at text[i] (an "&"), by the same rules: appends its characters to
// `out` and returns the number of bytes it spans, or 0 (nothing appended) when none starts there.
size_t html_reference(std::string_view text, size_t i, std::string& out);

// Escapes text for HTML: & < > become &amp; &lt; &gt;; quotation marks and apostrophes stay as
// they are, so the result is for text content, not for attribute values.
std::string esc(std::string_view text);

}  // namespace qlm
