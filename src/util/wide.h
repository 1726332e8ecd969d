// UTF-8 inside, the system's own form at its edges: text <-> std::filesystem::path on every
// system (on Windows a path built from a narrow string would read it in the ANSI code page), and
// UTF-8 <-> UTF-16 for the wide-character Windows calls. Pure; any thread.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qlm {

// The path named by UTF-8 text.
std::filesystem::path path_of(std::string_view utf8);

// A path as UTF-8 text (on Windows, with its native backslashes).
std::string text_of(const std::filesystem::path& path);

#if defined(_WIN32)
// UTF-16 for UTF-8; a byte that starts no valid sequence becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-8 for UTF-16; an unpaired surrogate becomes U+FFFD.
std::string from_wide(std::wstring_view wide);
#endif

}  // namespace qlm
