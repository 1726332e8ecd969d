// Trimming blanks from both ends of a string, one function per set of blanks; each is named after
// its set, so a call site says which characters it drops. All are pure and may be called from any
// thread; the results are views into the argument.
#pragma once
#include <string_view>

namespace qlm {

// Drops the C "isspace" set: space, tab, line feed, carriage return, form feed, vertical tab.
std::string_view trim_ascii_space(std::string_view s);

// Drops space, tab, carriage return and line feed: the characters of folding white space in
// mail headers.
std::string_view trim_sp_tab_cr_lf(std::string_view s);

// Drops space and tab, HTTP's optional white space (OWS).
std::string_view trim_http_ows(std::string_view s);

// Drops the code points is_space holds for Unicode white space.
std::u32string_view trim_unicode_space(std::u32string_view s);

}  // namespace qlm
