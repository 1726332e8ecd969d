/*
 * Tests the Word reader at two levels. Small XML fragments, parsed by Frag, go straight to
 * _docx_para and _docx_table, while whole packages, either stored fixtures or ZIP files built in a
 * temporary directory, go through ext_docx. Nearly all checks compare a block's plain text and its
 * HTML side by side, since the two are built separately from the same events; pairs flattens a Doc
 * for that purpose. Passing url or a null PartUrl switches between the preview, with pictures, and
 * indexing, without them.
 */
#include "extract/docx.h"

#include <gtest/gtest.h>

#include "extract/limits.h"
#include "extract/readers.h"
#include "extract/xml_nodes.h"
#include "extract/zip.h"
#include "test_support.h"
#include "util/error.h"
#include "zip_fixture.h"

namespace qlm {
namespace {

using test::make_zip;
using test::TempDir;

// Starts with a blank because it is pasted directly behind an element name, both in Frag and in
// the documents built below.
const std::string NS =
    " xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'"
    " xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main'"
    " xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";

fs::path fixture(const std::string& name) {
  return test::source_dir() / "tests/fixtures/ooxml" / name;
}

// Leaves the member name as it is, so any escaping seen in the expected HTML comes from the
// reader.
std::string url(const std::string& member) { return "/api/part?part=" + member; }

// Parses one element written with the w:, a: and r: prefixes.
struct Frag {
  // Owns the tree: nodes got from root() are valid only as long as the Frag lives.
  XmlDocPtr doc;
  explicit Frag(const std::string& xml) {
    std::string text = xml;
    // Finds the end of the root's tag name, so that the namespaces land inside its start tag. In
    // <w:p/> that is index 4, the slash, and the declarations go between the name and the slash.
    size_t end = text.find_first_of(" >/", 1);
    text.insert(end, NS);
    doc = parse_xml(text);
    // Stops the test at a mistyped fragment instead of handing a null root to the reader.
    if (!doc) throw std::runtime_error("bad fragment: " + xml);
  }
  xmlNode* root() const { return xmlDocGetRootElement(doc.get()); }
};

// The Block holds its own strings, so it may outlive the fragment parsed here.
Block para(const std::string& xml, const RelMap& rels = {}, const PartUrl& pu = nullptr) {
  Frag f(xml);
  return _docx_para(f.root(), rels, pu);
}

std::string docx_xml(const std::string& body) {
  return "<?xml version='1.0'?><w:document" + NS + "><w:body>" + body + "</w:body></w:document>";
}

std::vector<std::pair<std::string, std::string>> pairs(const Doc& d) {
  std::vector<std::pair<std::string, std::string>> out;
  // A block without HTML shows up as "(none)", which keeps it apart from one whose HTML is empty.
  for (const auto& b : d.blocks) out.emplace_back(b.text, b.html.value_or("(none)"));
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Docx, PandocDocument) {
  Doc d = ext_docx(fixture("report.docx"), url);
  EXPECT_EQ(d.kind, "flow");
  // The body comes first, then the notes parts in the fixed order of ext_docx. There is no
  // Endnotes heading, because _notes_section adds a heading only once it has found a paragraph
  // with text. The picture's paragraph has empty text and is kept only for its img tag.
  Pairs want = {
      {"Field Report", "<h1>Field Report</h1>"},
      {"Introduction", "<h2>Introduction</h2>"},
      {"Plain text with bold words and italic words and both at once.",
       "<p>Plain text with <b>bold words</b> and <i>italic words</i> and <b><i>both at "
       "once</i></b>.</p>"},
      {"Findings", "<h3>Findings</h3>"},
      {"first bullet", "<p class=\"li\">\u2022 first bullet</p>"},
      {"second bullet", "<p class=\"li\">\u2022 second bullet</p>"},
      {"numbered one", "<p class=\"li\">\u2022 numbered one</p>"},
      {"numbered two", "<p class=\"li\">\u2022 numbered two</p>"},
      {"Name\nValue\nalpha\n1\nbeta\n2",
       "<table class=\"grid\"><tr><td><p>Name</p></td><td><p>Value</p></td></tr><tr><td><p>alpha"
       "</p></td><td><p>1</p></td></tr><tr><td><p>beta</p></td><td><p>2</p></td></tr></table>"},
      {"A phrase here, and a second note.", "<p>A phrase here, and a second note.</p>"},
      {"Line one\nline two", "<p>Line one<br>line two</p>"},
      {"", "<p><img src=\"/api/part?part=word/media/rId22.png\" loading=\"lazy\"></p>"},
      {"A red square", "<p>A red square</p>"},
      {"", "<h3 class=\"sect\">Footnotes</h3>"},
      {" The first footnote.", "<p> The first footnote.</p>"},
      {" Another note & more.", "<p> Another note &amp; more.</p>"},
      {"", "<h3 class=\"sect\">Comments</h3>"},
      {"commented", "<p>commented</p>"},
  };
  EXPECT_EQ(pairs(d), want);

  // Without part_url (indexing) the picture-only paragraph is dropped.
  Doc plain = ext_docx(fixture("report.docx"), nullptr);
  // The size is asserted before indexing into the blocks. The picture is entry 11 of the list
  // above, so once it is dropped the caption moves up from 12 to 11.
  ASSERT_EQ(plain.blocks.size(), want.size() - 1);
  EXPECT_EQ(plain.blocks[11].text, "A red square");
}

TEST(Docx, LibreOfficeDocument) {
  // The empty table cell still takes a line of its own in the text, hence the two line feeds
  // before "last", and its paragraph is shown as a non-breaking space so that it keeps its height.
  Pairs want = {
      {"Minutes", "<h1>Minutes</h1>"},
      {"Agenda", "<h2>Agenda</h2>"},
      {"Discussed budget and hiring.", "<p>Discussed <b>budget</b> and <i>hiring</i>.</p>"},
      {"Point one", "<p class=\"li\">\u2022 Point one</p>"},
      {"Point two", "<p class=\"li\">\u2022 Point two</p>"},
      {"Details", "<h3>Details</h3>"},
      {"key\nvalue\n\nlast",
       "<table class=\"grid\"><tr><td><p>key</p></td><td><p>value</p></td></tr><tr><td><p>&nbsp;"
       "</p></td><td><p>last</p></td></tr></table>"},
      {"Reviewed twice.", "<p>Reviewed twice.</p>"},
      {"", "<h3 class=\"sect\">Footnotes</h3>"},
      {"\tBudget is final.", "<p>\tBudget is final.</p>"},
      {"", "<h3 class=\"sect\">Endnotes</h3>"},
      {"\tAppendix follows.", "<p>\tAppendix follows.</p>"},
      {"", "<h3 class=\"sect\">Comments</h3>"},
      {"Check the figures", "<p>Check the figures</p>"},
  };
  EXPECT_EQ(pairs(ext_docx(fixture("minutes.docx"), nullptr)), want);
}

TEST(Docx, TextBoxStoredTwiceIsReadOnce) {
  // LibreOffice writes a text frame as a drawing (mc:Choice) and as a VML shape (mc:Fallback);
  // the frame's paragraph opens the paragraph that anchors it.
  Pairs want = {
      {"Quarterly harbour report.", "<p>Quarterly harbour report.</p>"},
      {"Lighthouse keeper notesTides were calm all week.",
       "<p>Lighthouse keeper notesTides were calm all week.</p>"},
      {"Closing remarks.", "<p>Closing remarks.</p>"},
  };
  // The words "notes" and "Tides" touch because _docx_runs walks into the paragraph nested in the
  // frame and puts no separator where it ends. Reading both stored branches would show the frame's
  // words twice.
  EXPECT_EQ(pairs(ext_docx(fixture("textbox.docx"), nullptr)), want);

  // Footnotes hold alternates too.
  const std::string MC = " xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'";
  // The Choice branch holds only a w:sym, for which _docx_runs has no case, so the word "fallback"
  // in the result shows that the Fallback branch was the one read.
  const std::string alt =
      "<w:p><w:r><mc:AlternateContent" + MC +
      "><mc:Choice Requires='w16se'><w:sym/></mc:Choice><mc:Fallback><w:t>fallback</w:t>"
      "</mc:Fallback></mc:AlternateContent></w:r></w:p>";
  TempDir d;
  // The same paragraph goes into the body and the footnotes, so each part has to settle the
  // alternates for itself.
  make_zip(d / "n.docx",
           {{"word/document.xml", docx_xml(alt)},
            {"word/footnotes.xml", "<w:footnotes" + NS + ">" + alt + "</w:footnotes>"}});
  EXPECT_EQ(pairs(ext_docx(d / "n.docx", nullptr)),
            (Pairs{{"fallback", "<p>fallback</p>"},
                   {"", "<h3 class=\"sect\">Footnotes</h3>"},
                   {"fallback", "<p>fallback</p>"}}));
}

TEST(Docx, TextStopsAtTheDocumentLimit) {
  // 32 paragraphs of a million characters; the footnotes are never reached.
  std::string para = "<w:p><w:r><w:t>";
  // 100000 rounds of ten digits make the million characters of one paragraph.
  for (int i = 0; i < 100000; ++i) para += "0123456789";
  para += "</w:t></w:r></w:p>";
  TempDir d;
  make_zip(d / "long.docx", {{"word/document.xml", para, 32, false,
                              "<w:document" + NS + "><w:body>", "</w:body></w:document>"},
                             {"word/footnotes.xml", "<w:footnotes" + NS +
                                                        "><w:p><w:r><w:t>note</w:t></w:r></w:p>"
                                                        "</w:footnotes>"}});
  Doc doc = ext_docx(d / "long.docx", nullptr);
  // The last paragraph uses up the budget, so _notes_section returns before it opens the footnotes
  // and not even their heading is added.
  ASSERT_EQ(doc.blocks.size(), 32u);
  // The first 31 paragraphs fit whole and take 31000000 characters; the last keeps what is left of
  // MAX_TEXT. Digits are one byte each in UTF-8, so size() counts characters here.
  EXPECT_EQ(doc.blocks.back().text.size(), static_cast<size_t>(MAX_TEXT) - 31 * 1000000);
  // The HTML has to be cut at the same place as the text and still end in its closing tag.
  EXPECT_EQ(doc.blocks.back().html, "<p>" + doc.blocks.back().text + "</p>");
}

TEST(Docx, ParagraphHtml) {
  struct Case {
    const char* xml;
    const char* text;
    const char* html;
  };
  // Each row gives the XML, the text to index and the HTML. An empty paragraph has no events, so
  // its HTML falls back to a non-breaking space while its text stays empty. Line breaks go both
  // ways: a line feed in the text, a br in the HTML. Style names are lowercased and "title" must
  // match whole, which is why Subtitle ends up as a plain paragraph, whereas "list" may stand
  // anywhere in the name, as in ListParagraph.
  const Case CASES[] = {
      {"<w:p/>", "", "<p>&nbsp;</p>"},
      {"<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Bold</w:t></w:r><w:r><w:t> plain</w:t></w:r></w:p>",
       "Bold plain", "<p><b>Bold</b> plain</p>"},
      // b and i toggles: val "0"/"false" is off; "true", "1" or missing is on.
      {"<w:p><w:r><w:rPr><w:b w:val='0'/></w:rPr><w:t>a</w:t></w:r>"
       "<w:r><w:rPr><w:b w:val='false'/><w:i w:val='1'/></w:rPr><w:t>b</w:t></w:r>"
       "<w:r><w:rPr><w:b w:val='true'/><w:i w:val='off'/></w:rPr><w:t>c</w:t></w:r>"
       "<w:r><w:rPr><w:b w:val='FALSE'/></w:rPr><w:t>d</w:t></w:r></w:p>",
       "abcd", "<p>a<i>b</i><b><i>c</i></b><b>d</b></p>"},
      {"<w:p><w:r><w:t>x &lt; y</w:t><w:tab/><w:t>z</w:t><w:br/><w:t>n</w:t><w:cr/></w:r></w:p>",
       "x < y\tz\nn\n", "<p>x &lt; y\tz<br>n<br></p>"},
      // Deleted text and field instructions add nothing; hyperlink and field results do.
      {"<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
       "<w:r><w:instrText>PAGE</w:instrText></w:r>"
       "<w:hyperlink r:id='h'><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>",
       "link", "<p>link</p>"},
      {"<w:p><w:pPr><w:pStyle w:val='Title'/></w:pPr><w:r><w:t>T</w:t></w:r></w:p>", "T",
       "<h1>T</h1>"},
      {"<w:p><w:pPr><w:pStyle w:val='Subtitle'/></w:pPr><w:r><w:t>S</w:t></w:r></w:p>", "S",
       "<p>S</p>"},
      {"<w:p><w:pPr><w:pStyle w:val='ListParagraph'/></w:pPr><w:r><w:t>L</w:t></w:r></w:p>", "L",
       "<p class=\"li\">\u2022 L</p>"},
      {"<w:p><w:pPr><w:numPr><w:numId w:val='3'/></w:numPr></w:pPr><w:r><w:t>N</w:t></w:r></w:p>",
       "N", "<p class=\"li\">\u2022 N</p>"},
      // A heading style wins over numbering.
      {"<w:p><w:pPr><w:pStyle w:val='Heading1'/><w:numPr/></w:pPr><w:r><w:t>H</w:t></w:r></w:p>",
       "H", "<h2>H</h2>"},
      // Spelling marks between the runs of a word split by formatting leave the word whole.
      {"<w:p><w:proofErr w:type='spellStart'/><w:r><w:t>har</w:t></w:r>"
       "<w:r><w:rPr><w:b/><w:lang w:val='en-GB'/></w:rPr><w:t>bo</w:t></w:r>"
       "<w:proofErr w:type='spellEnd'/><w:r><w:t>ur</w:t></w:r></w:p>",
       "harbour", "<p>har<b>bo</b>ur</p>"},
      // Formatting of the paragraph mark is reset by the first run.
      {"<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:t>m</w:t></w:r></w:p>", "m", "<p>m</p>"},
  };
  for (const auto& c : CASES) {
    Block b = para(c.xml);
    EXPECT_EQ(b.text, c.text) << c.xml;
    // html is an optional, and an absent one is unequal to any string, so this also checks that
    // there is HTML at all.
    EXPECT_EQ(b.html, c.html) << c.xml;
  }
}

TEST(Docx, HeadingLevelsByStyleName) {
  struct Case {
    const char* style;
    const char* tag;
  };
  // The level is the first digit plus one, held to 6: Heading1 gives h2, Heading9 would give 10
  // and becomes h6, and heading12 reads just the 1 and gives h2. Blanks before the digit may be
  // Unicode ones such as U+00A0, and the digit may come from another script: U+0663 has the value
  // 3 and gives h4. The name must open the style and the digit must follow it, so MyHeading1 and
  // headingA1 stay plain paragraphs.
  const Case CASES[] = {
      {"Title", "h1"},     {"Heading1", "h2"},       {"heading 3", "h4"},
      {"Heading9", "h6"},  {"Rubrik2", "h3"},        {"heading0", "h1"},
      {"heading12", "h2"}, {"Überschrift 1", "h2"},  {"ÜBERSCHRIFT4", "h5"},
      {"Titre3", "h4"},    {"heading\u00a05", "h6"}, {"heading\u0663", "h4"},
      {"Heading", "p"},    {"MyHeading1", "p"},      {"headingA1", "p"},
  };
  for (const auto& c : CASES) {
    Block b = para(std::string("<w:p><w:pPr><w:pStyle w:val='") + c.style +
                   "'/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>");
    std::string tag = c.tag;
    EXPECT_EQ(b.html, "<" + tag + ">x</" + tag + ">") << c.style;
  }
}

TEST(Docx, Pictures) {
  // Of the three pictures just the first can be shown: rId9 has no entry in the relationships, and
  // the third names its target with r:link where the reader looks for r:embed.
  const char* xml =
      "<w:p><w:r><w:drawing><a:graphic><a:graphicData><a:blip r:embed='rId5'/></a:graphicData>"
      "</a:graphic></w:drawing></w:r><w:r><w:drawing><a:blip r:embed='rId9'/></w:drawing>"
      "<w:drawing><a:blip r:link='rId5'/></w:drawing><w:t>x&amp;</w:t></w:r></w:p>";
  RelMap rels = {{"rId5", "word/media/a&b.png"}};
  // The ampersand in the member name must come out escaped, as the URL is placed in an HTML
  // attribute.
  EXPECT_EQ(para(xml, rels, url).html,
            "<p><img src=\"/api/part?part=word/media/a&amp;b.png\" loading=\"lazy\">x&amp;</p>");
  // Without a PartUrl no image event is made, and the text around the pictures is unaffected.
  EXPECT_EQ(para(xml, rels, nullptr).html, "<p>x&amp;</p>");
}

TEST(Docx, TableRowsAndCells) {
  Frag f(
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:t>b</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:tc>"
      "<w:tc><w:p/><w:sdt><w:sdtContent><w:p><w:r><w:t>skipped</w:t></w:r></w:p></w:sdtContent>"
      "</w:sdt></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:rPr><w:i/></w:rPr><w:t>c</w:t></w:r></w:p>"
      "</w:tc></w:tr></w:tbl>");
  Block b = _docx_table(f.root(), {}, nullptr);
  // One line per cell, in this order: "a b", two paragraphs joined by a blank; an empty line for
  // the second cell, whose w:sdt is passed over because only direct w:p children are read;
  // "inner", from the nested table's row; and "c". In the HTML the nested row likewise becomes a
  // row of the outer table, right after the row that holds it.
  EXPECT_EQ(b.text, "a b\n\ninner\nc");
  EXPECT_EQ(b.html,
            "<table class=\"grid\"><tr><td><p>a</p><p>b</p></td><td><p>&nbsp;</p></td></tr>"
            "<tr><td><p>inner</p></td></tr><tr><td><p><i>c</i></p></td></tr></table>");
}

TEST(Docx, BodyBlocksAndDroppedEmpties) {
  TempDir d;
  // The empty paragraph, the one with only blanks and the table with empty cells give no block,
  // since their text is blank and they hold no picture. Inside the w:sdt the reader collects
  // paragraphs at any depth, so the cell text "two" arrives as a plain paragraph and not as a
  // table.
  std::string body =
      "<w:bookmarkStart w:id='1'/><w:p/><w:p><w:r><w:t xml:space='preserve'>  </w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>"
      "<w:sdt><w:sdtContent><w:p><w:r><w:t>one</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>two</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "</w:sdtContent></w:sdt>"
      "<w:p><w:r><w:drawing><a:blip r:embed='rId1'/></w:drawing></w:r></w:p>"
      "<w:p><w:r><w:t>end</w:t></w:r></w:p><w:sectPr/>";
  // The target is relative to the folder of the main part, so the preview below expects
  // word/media/image1.png.
  std::string rels =
      "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
      "<Relationship Id='rId1' Target='media/image1.png'/></Relationships>";
  // The separator note has a paragraph without text, which must not show up between the heading
  // and "first".
  std::string notes =
      "<w:footnotes" + NS +
      "><w:footnote w:id='-1'><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
      "<w:footnote w:id='1'><w:p><w:r><w:t>first</w:t></w:r></w:p></w:footnote>"
      "<w:footnote w:id='2'><w:p><w:r><w:t>second</w:t></w:r></w:p></w:footnote></w:footnotes>";
  std::string blank_endnotes = "<w:endnotes" + NS + "><w:endnote><w:p/></w:endnote></w:endnotes>";
  // The comments part is cut short and cannot be parsed. A notes part in that state is skipped
  // without a heading, just like the endnotes, which parse but hold no text.
  make_zip(d / "a.docx", {{"word/document.xml", docx_xml(body)},
                          {"word/_rels/document.xml.rels", rels},
                          {"word/footnotes.xml", notes},
                          {"word/endnotes.xml", blank_endnotes},
                          {"word/comments.xml", "<w:comments" + NS + "><w:p>"}});
  Pairs indexed = {{"one", "<p>one</p>"},     {"two", "<p>two</p>"},
                   {"end", "<p>end</p>"},     {"", "<h3 class=\"sect\">Footnotes</h3>"},
                   {"first", "<p>first</p>"}, {"second", "<p>second</p>"}};
  EXPECT_EQ(pairs(ext_docx(d / "a.docx", nullptr)), indexed);

  Pairs previewed = indexed;
  // The picture stands between "two" and "end" in the body, so it goes in at index 2; everything
  // else must be the same in both modes.
  previewed.insert(
      previewed.begin() + 2,
      {"", "<p><img src=\"/api/part?part=word/media/image1.png\" loading=\"lazy\"></p>"});
  EXPECT_EQ(pairs(ext_docx(d / "a.docx", url)), previewed);
}

TEST(Docx, DamagedOrIncompletePackages) {
  TempDir d;
  std::string fn = "<w:footnotes" + NS + "><w:footnote><w:p><w:r><w:t>note</w:t></w:r></w:p>" +
                   "</w:footnote></w:footnotes>";
  Pairs notes_only = {{"", "<h3 class=\"sect\">Footnotes</h3>"}, {"note", "<p>note</p>"}};
  // Missing, malformed or body-less document part: the notes are still read.
  make_zip(d / "missing.docx", {{"word/footnotes.xml", fn}});
  make_zip(d / "malformed.docx",
           {{"word/document.xml", "<w:document"}, {"word/footnotes.xml", fn}});
  // The paragraph sits directly under w:document. Without a w:body it is not read, and that is not
  // treated as damage.
  make_zip(d / "nobody.docx", {{"word/document.xml", "<w:document" + NS + "><w:p/></w:document>"},
                               {"word/footnotes.xml", fn}});
  for (const char* name : {"missing.docx", "malformed.docx", "nobody.docx"})
    EXPECT_EQ(pairs(ext_docx(d / name, nullptr)), notes_only) << name;
  // Only the malformed one says its text could not be read.
  EXPECT_EQ(ext_docx(d / "malformed.docx", nullptr).notice, std::string(DAMAGED_BODY));
  // _body_blocks reports failure only when the main part is in the ZIP but does not parse. A part
  // that is absent, or has no body, counts as an empty document.
  EXPECT_EQ(ext_docx(d / "missing.docx", nullptr).notice, std::nullopt);
  EXPECT_EQ(ext_docx(d / "nobody.docx", nullptr).notice, std::nullopt);

  test::write_file(d / "text.docx", "just text");
  // A file that is no ZIP at all fails with an Error, not with a Doc that carries a notice.
  EXPECT_THROW(ext_docx(d / "text.docx", nullptr), Error);
  // A document part that inflates past the member limit fails the file.
  make_zip(d / "bomb.docx", {{"word/document.xml", " ", 300ull << 20}});
  // The member is 300 MiB of blanks. The error is caught by hand because its kind matters as well
  // as its type, and FAIL is needed so that a call which throws nothing does not pass.
  try {
    ext_docx(d / "bomb.docx", nullptr);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "BadZipFile");
  }
}

}  // namespace
}  // namespace qlm
