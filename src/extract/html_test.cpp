#include "extract/html.h"

#include <gtest/gtest.h>

#include "extract/doc.h"
#include "extract/extract.h"
#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

using namespace std::string_view_literals;

struct Case {
  std::string_view in, out;
};

TEST(HtmlToText, CollectorAndCleanUp) {
  const Case cases[] = {
      // Title and paragraphs: one line each.
      {"<html><head><title>Title</title></head><body><p>One</p><p>Two</p></body></html>",
       "Title\nOne\nTwo"},
      // Every cell end leaves a blank; a row starts a new line.
      {"<p>x</p><table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table><p>y</p>",
       "x\na b \nc \ny"},
      // Omitted end tags (valid HTML) still separate cells and rows.
      {"<table><tr><td>a<td>b<tr><td>c</table>", "a b \nc"},
      // Alt text between blanks; nothing inside a skipped element; empty alt adds nothing.
      {"<p>see<img alt=\"Logo\" src=x>here</p>", "see Logo here"},
      {"<p>a<noscript><img alt=Logo></noscript>b<img alt=\"\">c</p>", "abc"},
      // The last of repeated alt attributes counts, its references resolved.
      {"<p><img alt=\"first\" ALT='la&amp;st'></p>", "la&st"},
      {"<p>a<img alt=\"first\" alt>b</p>", "ab"},
      // Script, style and svg contents never reach the text.
      {"<p>a<script>var s = '<p>no</p>';</script>b<style>p {}</style>c"
       "<svg><text>vector</text></svg>d</p>",
       "abcd"},
      // A script that never ends swallows the rest; an unmatched end tag changes nothing.
      {"<p>kept</p><script>lost <p>also lost", "kept"},
      {"</script></style>x<p>y</p>", "x\ny"},
      // Head content in the middle of a page stays where it stands.
      {"<p>a</p><noscript>Enable scripts</noscript><title>T</title>b", "a\nT\nb"},
      // Content the parser keeps as text is read as markup, references resolved once.
      {"<noframes><p>No frames</p></noframes><iframe>fall<b>back</b></iframe>",
       "No frames\nfallback"},
      {"<title>a &lt;b&gt; c</title><textarea>x<br>y</textarea>", "a <b> c\nx\ny"},
      // Character references, named (HTML5 table included) and numeric.
      {"<p>caf&eacute; &amp; &#x263A; &#8364; &notin; &NotNestedGreaterGreater;</p>",
       "caf\u00e9 & \u263a \u20ac \u2209 \u2aa2\u0338"},
      // Comments, doctype and processing instructions give nothing.
      {"<!DOCTYPE html><!-- hidden --><p>shown</p><?php echo 1 ?>", "shown"},
      // Blank runs (no-break spaces and tabs too) become one blank; empty lines collapse.
      {"<p>a&nbsp;&nbsp; b\t\tc</p>\n\n  \n<p>d</p>", "a b c\nd"},
      // White space after the last collapsed line feed stays.
      {"<p>a</p> b", "a\n b"},
      // Any Unicode white space between line feeds, and at the ends.
      {"<p>a</p>\u3000\u2028\n<p>b</p>", "a\nb"},
      {"\u3000x\u2003", "x"},
      // Unknown elements are neither blocks nor skipped.
      {"<my-widget>a</my-widget><x>b</x>c", "abc"},
      // Self-closing br; unclosed markup.
      {"a<br/>b<br>c", "a\nb\nc"},
      {"<p>unclosed <b>bold <div>deep", "unclosed bold \ndeep"},
      {"<p>a<", "a<"},
      {"", ""},
      {"   \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

// Where pages stray from HTML, readers of HTML part ways; these are the readings kept here.
TEST(HtmlToText, MalformedAndUnusualPages) {
  const Case cases[] = {
      // A byte order mark left at the start by the decoding is no text.
      {"\ufeff<p>x</p>", "x"},
      // UTF-16 read as UTF-8 (zero bytes between the characters) still gives the text.
      {"<\0p\0>\0x\0y\0<\0/\0p\0>\0"sv, "xy"},
      // Line ends of any system; controls become U+FFFD, a form feed a blank; NUL goes.
      {"<p>one\r\ntwo\rthree</p>", "one\ntwo\nthree"},
      {"a\x01"
       "b&#1;c\x7f",
       "a\ufffdb\ufffdc\ufffd"},
      {"a\fb&#12;c", "a b c"},
      {"a\0b"sv, "ab"},
      // A stray </p> is an empty paragraph and </br> a line break, as browsers show them.
      {"<p>a</p>b</p>c", "a\nb\nc"},
      {"<div>a</p>b</div>", "a\nb"},
      {"a</br>b", "a\nb"},
      // Bogus comments give nothing: the conditional markup of Word's web pages, CDATA in
      // content, end tags without a name, a "<?" without one; "<!-->" is an empty comment.
      {"<p><![if !supportLists]><span>1.&nbsp;</span><![endif]>Item</p>", "1. Item"},
      {"a<![CDATA[x]]>b</ c>d</>e<? x>f", "abdef"},
      {"a<!-->b-->c", "ab-->c"},
      // A "<!" inside a script is the script's; the page goes on after it.
      {"<script>if (a<!b) x = '</p>';</script><p>text</p>", "text"},
      // Nothing inside noscript reaches the text, even a paragraph in it.
      {"<p>a<noscript>b<p>c</noscript>d", "a\nd"},
      // Text stays where it stands in a table; cells outside a table still end with a blank.
      {"<table><tr>x<td>a</td></tr></table>", "xa"},
      {"<td>a</td><td>b</td>", "a b"},
      // Self-closing tags close elements (as XHTML writes them), a script's too.
      {"<div/>x</div>y", "xy"},
      {"<script src=\"a.js\"/>shown<script src=b.js/>gone", "shown"},
      // Alt texts: after "/" in the tag, of image (an alias of img), the last of several.
      {"<img/alt=x><image alt=y><img alt=1 alt=2>", "x y 2"},
      // The declared character set is not read again: the text is decoded already.
      {"<meta charset=iso-8859-1><p>caf\u00e9</p>", "caf\u00e9"},
      // A legacy reference without ";" reads the same in an attribute as in text.
      {"<img alt=\"a&copy=b\">", "a\u00a9=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(HtmlToText, DeepNestingAndInvalidUtf8) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  deep += "bottom";
  EXPECT_EQ(html_to_text(deep), "bottom");
  EXPECT_EQ(html_to_text("<p>a\xff"
                         "b</p>"),
            "a\ufffd"
            "b");
}

TEST(ReadHtml, CharsetCandidates) {
  const std::string pad(5000, ' ');
  const Case cases[] = {
      // Declared set, matched without regard to case, in either meta form.
      {"<meta charset=\"ISO-8859-1\"><p>caf\xe9</p>",
       "<meta charset=\"ISO-8859-1\"><p>caf\u00e9</p>"},
      {"<META http-equiv=\"Content-Type\" content=\"text/html; "
       "CHARSET=shift_jis\">\x93\xfa\x96\x7b",
       "<META http-equiv=\"Content-Type\" content=\"text/html; CHARSET=shift_jis\">\u65e5\u672c"},
      {"<meta charset=koi8-r>\xe9", "<meta charset=koi8-r>\u0418"},
      // Unknown set: UTF-8 when valid, else Windows-1252.
      {"<meta charset=x-unheard-of>caf\xc3\xa9", "<meta charset=x-unheard-of>caf\u00e9"},
      {"<meta charset=x-unheard-of>caf\xe9 \x80", "<meta charset=x-unheard-of>caf\u00e9 \u20ac"},
      // Wrongly declared: the bytes are invalid in the named set.
      {"<meta charset=utf-8>caf\xe9", "<meta charset=utf-8>caf\u00e9"},
      {"<meta charset=us-ascii>caf\xc3\xa9", "<meta charset=us-ascii>caf\u00e9"},
      // The five bytes Windows-1252 leaves undefined.
      {"<meta charset=windows-1252>\x81\xe9", "<meta charset=windows-1252>\ufffd\u00e9"},
      // A UTF-16 declaration in ASCII bytes cannot be right.
      {"<meta charset=utf-16>ab", "<meta charset=utf-16>ab"},
      // No declaration; a byte order mark stays as U+FEFF.
      {"\xef\xbb\xbf<p>x</p>", "\ufeff<p>x</p>"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "p.html", std::string(c.in));
    EXPECT_EQ(read_html(dir / "p.html"), c.out) << c.in;
  }
  // A declaration beyond the first 4096 bytes is not seen.
  write_file(dir / "late.html", pad + "<meta charset=koi8-r>\xe9");
  EXPECT_EQ(read_html(dir / "late.html"), pad + "<meta charset=koi8-r>\u00e9");
}

TEST(ReadHtml, MissingFileIsAnError) {
  TempDir dir;
  try {
    read_html(dir / "absent.html");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
}

TEST(ExtHtml, WebDocOfParagraphs) {
  TempDir dir;
  write_file(dir / "page.htm",
             "<html><head><meta charset=windows-1252><title>Caf\xe9 &lt;menu&gt;</title>"
             "<script>var hidden = 1;</script></head>\n<body><h1>Today</h1>\n"
             "<p>Soup &amp; bread</p></body></html>");
  Doc doc = extract(dir / "page.htm");
  EXPECT_EQ(doc.kind, "web");
  EXPECT_FALSE(doc.notice);
  ASSERT_EQ(doc.blocks.size(), 3u);
  EXPECT_EQ(doc.blocks[0].text, "Caf\u00e9 <menu>");
  EXPECT_EQ(doc.blocks[0].html, "<p>Caf\u00e9 &lt;menu&gt;</p>");
  EXPECT_EQ(doc.blocks[1].text, "Today");
  EXPECT_EQ(doc.blocks[2].text, "Soup & bread");

  write_file(dir / "empty.html", "");
  doc = extract(dir / "empty.html");
  EXPECT_EQ(doc.kind, "web");
  EXPECT_TRUE(doc.blocks.empty());
}

TEST(SanitizeHtml, RemovesActiveContentOnly) {
  const Case cases[] = {
      {"<p>a</p><script type=\"x\">alert('<p>')</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"<SCRIPT>\nx\n</script ><i>kept</i>", "<i>kept</i>"},
      {"<iframe src=x>fallback</iframe><object data=y><param></object><applet>z</applet>", ""},
      {"<frameset><frame src=a></frameset>", ""},
      // Lone or self-closing tags.
      {"<head><meta charset=utf-8><base href=\"http://x/\"><link rel=stylesheet href=a.css>"
       "<embed src=e.swf/><script src=s.js></head>",
       "<head></head>"},
      // Event handlers in three value forms.
      {"<div onclick=\"evil()\" class=x onMouseOver='m()' onload=go>t</div>",
       "<div class=x>t</div>"},
      // Script URLs without blanks or quotes inside.
      {"<a href=\"javascript:alert(1)\">x</a><img SRC=javascript:void(0)>", "<a >x</a><img >"},
      // Untouched: names that only begin like a removed tag, ordinary attributes and text.
      {"<scripted>on</scripted><p class=\"online\">go on = now</p>"
       "<a href=\"https://example.org/javascript:\">j</a>",
       "<scripted>on</scripted><p class=\"online\">go on = now</p>"
       "<a href=\"https://example.org/javascript:\">j</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qlm
