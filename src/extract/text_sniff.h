// Telling text from binary by content, for files whose extension the type table does not list
// (README, Makefile, ChangeLog, notes.bak): the scan reads a small sample of the file's start and
// indexes the file as text when the sample reads as text by the rules of the text reader.
#pragma once
#include <string_view>

namespace qlm {

// Bytes of a file's start that decide whether it is text.
constexpr long long SNIFF_BYTES = 4096;

// True when `sample` (a file's first bytes, possibly cut inside a character) reads as text: it
// begins with a UTF-8 or UTF-16 byte order mark, or it holds no zero byte and is valid UTF-8 (a
// sequence cut at the end allowed) or else is read by the Windows-1252 rule; and at most one
// character in 20 is a control character other than tab, line feed, vertical tab, form feed,
// carriage return and escape (C1 controls and the five bytes Windows-1252 leaves undefined
// count as controls). An empty sample is text.
bool is_text_sample(std::string_view sample);

// True for extensions that name binary formats the type table does not read (archives,
// executables, media, fonts): such files are skipped without reading a sample.
bool is_binary_ext(std::string_view ext);

}  // namespace qlm
