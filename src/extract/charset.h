// Decoding bytes in a named character set through ICU's converters (names matched without regard
// to case and with ICU's aliases: "ISO-8859-1", "latin1", "windows-1252", "Shift_JIS", "sjis"...).
// Safe to call from any thread; nothing is shared between calls.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qlm {

// Strict decoding to UTF-8: nothing when the name is unknown or any byte sequence is invalid or
// unmapped in that set. UTF-8 keeps a byte order mark as U+FEFF; windows-1252 rejects the five
// bytes it leaves undefined (81 8D 8F 90 9D).
std::optional<std::string> decode_strict(std::string_view bytes, const std::string& charset);

// Lenient decoding to UTF-8: every invalid or unmapped sequence becomes U+FFFD. Nothing when the
// name is unknown.
std::optional<std::string> decode_replace(std::string_view bytes, const std::string& charset);

// ICU's canonical converter name for a character-set name, or "" when unknown.
std::string charset_canonical(const std::string& charset);

}  // namespace qlm
