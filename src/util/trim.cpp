/*
 * One shared template shrinks the view from the front, then the back, while the blank test each
 * function passes in holds.
 */
#include "util/trim.h"

#include "util/utf8.h"

namespace qlm {
namespace {

// The empty checks guard front() and back(); an all-blank input ends empty in the first loop.
template <class Char, class Blank>
std::basic_string_view<Char> _trim(std::basic_string_view<Char> s, Blank blank) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  // Unlike std::isspace, this ignores the locale and accepts negative char values.
  return _trim(s, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::string_view trim_sp_tab_cr_lf(std::string_view s) {
  return _trim(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string_view trim_http_ows(std::string_view s) {
  return _trim(s, [](char c) { return c == ' ' || c == '\t'; });
}

std::u32string_view trim_unicode_space(std::u32string_view s) { return _trim(s, is_space); }

}  // namespace qlm
