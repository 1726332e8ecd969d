/*
 * Goes through char8_t strings, whose type makes std::filesystem take and give UTF-8 whatever the
 * system's narrow encoding is. The Windows pair calls the system converter twice, first to learn
 * the size and then to fill a string of that size.
 */
#include "util/wide.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qlm {

std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string text_of(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

#if defined(_WIN32)
std::wstring to_wide(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text is answered first.
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}
#endif

}  // namespace qlm
