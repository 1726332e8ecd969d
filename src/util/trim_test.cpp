#include "util/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace qlm {
namespace {

TEST(Trim, EachFunctionDropsItsOwnSet) {
  // The same input through each byte trim: what it keeps shows which blanks it drops.
  struct Case {
    std::string_view in, ascii_space, sp_tab_cr_lf, http_ows;
  };
  const Case cases[] = {
      {" \t a b \t ", "a b", "a b", "a b"},
      {"\r\n a \r\n", "a", "a", "\r\n a \r\n"},
      {"\f\va\v\f", "a", "\f\va\v\f", "\f\va\v\f"},
      {"\xc2\xa0z", "\xc2\xa0z", "\xc2\xa0z", "\xc2\xa0z"},  // no-break space: no byte blank
      {" \t\r\n\f\v", "", "\f\v", "\r\n\f\v"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii_space) << c.in;
    EXPECT_EQ(trim_sp_tab_cr_lf(c.in), c.sp_tab_cr_lf) << c.in;
    EXPECT_EQ(trim_http_ows(c.in), c.http_ows) << c.in;
  }
  EXPECT_EQ(trim_unicode_space(U"\u3000\u00a0 a\u2003b\u2029\u0085"), U"a\u2003b");
  EXPECT_EQ(trim_unicode_space(U"\u200b"), U"\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space(U"\t\u2028"), U"");
}

}  // namespace
}  // namespace qlm
