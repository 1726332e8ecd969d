// UTF-8 text helpers. std::string holds UTF-8 everywhere; these convert to code points only where
// a behaviour counts characters, and decode the byte encodings text files come in.
#pragma once
#include <string>
#include <string_view>

namespace qlm {

// Code points of UTF-8 text; each invalid or truncated sequence becomes one U+FFFD.
std::u32string utf8_decode(std::string_view s);

// UTF-8 of code points; lone surrogates and values beyond U+10FFFF become U+FFFD.
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t c);

// True when every byte sequence is well-formed UTF-8 (no overlongs, no surrogates).
bool utf8_valid(std::string_view s);

// Replaces invalid sequences with U+FFFD; valid text comes back unchanged.
std::string utf8_fix(std::string_view s);

// Number of code points.
size_t utf8_length(std::string_view s);

// UTF-16 (little- or big-endian) bytes to UTF-8; unpaired surrogates and an odd last byte become
// U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// The character of one Windows-1252 byte; the five bytes it leaves undefined (81 8D 8F 90 9D)
// give U+FFFD.
char32_t cp1252_char(unsigned char byte);

// Windows-1252 bytes to UTF-8, by cp1252_char.
std::string cp1252_to_utf8(std::string_view bytes);

// Unicode white space: TAB..CR, FS..US, SPACE, NEL, NBSP, OGHAM SPACE, U+2000..U+200A, LS, PS,
// NNBSP, MMSP, IDEOGRAPHIC SPACE.
bool is_space(char32_t c);

// ISO-8859-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace qlm
