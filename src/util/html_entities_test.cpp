/*
 * Runs html_unescape and esc over small tables of text, including malformed references that must
 * come through unchanged.
 */
#include "util/html_entities.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(HtmlUnescape, Html5TextRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Results beyond ASCII are spelled as UTF-8 bytes. Decimal 150 is 0x96, which Windows-1252 maps
  // to U+2013, hence e2 80 93.
  const Case cases[] = {
      {"a &amp; b &lt;c&gt; &quot;", "a & b <c> \""},
      {"&eacute;&Eacute;", "\xc3\xa9\xc3\x89"},
      {"&nbsp;", "\xc2\xa0"},
      {"&amp", "&"},              // legacy name without ";"
      {"&ampx", "&x"},            // legacy name runs into letters in text content
      {"&notit;", "\xc2\xacit;"}, // longest legacy prefix
      {"&notin;", "\xe2\x88\x89"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},  // two code points
      {"&nosuch; &; & &#; &#x; &", "&nosuch; &; & &#; &#x; &"},
      {"&#65;&#x42;&#X43&#68", "ABCD"},
      {"&#x80;&#150;", "\xe2\x82\xac\xe2\x80\x93"},  // Windows-1252 meanings
      {"&#x81;", "\xc2\x81"},
      {"&#0;&#xD800;&#x110000;&#99999999999999999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      {"&&amp;&", "&&&"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
}

TEST(HtmlEscape, OnlyAmpersandAndAngleBrackets) {
  EXPECT_EQ(esc("\"a\" & <b> 'c'"), "\"a\" &amp; &lt;b&gt; 'c'");
  // esc does not look for existing references, so escaping twice changes the text twice.
  EXPECT_EQ(esc("&amp;"), "&amp;amp;");
  EXPECT_EQ(esc(""), "");
}

}  // namespace
}  // namespace qlm
