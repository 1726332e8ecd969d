// RTF to plain text: one tokenizer pass and a small state machine that keeps the body text,
// turns a few control words into characters and decodes Unicode and hex escapes.
#pragma once
#include <string>
#include <string_view>

namespace qlm {

// The plain text of an RTF source given as UTF-8 text (ext_rtf hands over the file's bytes read
// as ISO-8859-1). Invalid UTF-8 in the source is read as U+FFFD. Groups that carry no body text
// (destinations, "\*" groups) are dropped with everything nested in them; braces need not
// balance. A "\u" pair of surrogate halves becomes one character, an unpaired half U+FFFD.
// Throws Error("ValueError", ...) for a "\u" outside a dropped group whose parameter is missing
// or is no code point after adding 65536 to a negative value. Memory grows with the output and
// with the number of changes of state along the open groups, never with recursion.
std::string rtf_to_text(std::string_view source);

}  // namespace qlm
