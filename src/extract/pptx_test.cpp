/*
 * Checks the slide reader from whole decks down to single paragraphs. Two tests read fixture
 * files; the others build small parts with the string helpers part, run, rels and presentation,
 * pack them with make_zip into a temporary directory and compare the blocks that ext_pptx returns.
 * Text and html are compared together through pairs, so a change to the markup of _slide_block
 * breaks these tests as well as a change to what is read.
 */
#include "extract/pptx.h"

#include <gtest/gtest.h>

#include "extract/doc.h"
#include "extract/limits.h"
#include "extract/readers.h"
#include "extract/zip.h"
#include "test_support.h"
#include "util/error.h"
#include "zip_fixture.h"

namespace qlm {
namespace {

using test::make_zip;
using test::TempDir;
using test::ZipEntry;

// Begins with a blank because it is pasted straight after an element name. The prefixes are free,
// but the addresses must be the ones the reader looks up.
const std::string NS =
    " xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main'"
    " xmlns:p='http://schemas.openxmlformats.org/presentationml/2006/main'"
    " xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";
const std::string PR = "http://schemas.openxmlformats.org/package/2006/relationships";

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(const Doc& d) {
  Pairs out;
  // A block without html shows up as "(none)", which keeps it apart from one whose html is an
  // empty string.
  for (const auto& b : d.blocks) out.emplace_back(b.text, b.html.value_or("(none)"));
  return out;
}

// A part whose shapes hold the given paragraphs (each a run list in DrawingML).
std::string part(const std::string& root, const std::vector<std::string>& paras) {
  // All paragraphs go into one shape. They are pasted in as markup, so a caller must pass
  // well-formed XML and may add elements such as a:br between runs.
  std::string x = "<p:" + root + NS + "><p:cSld><p:spTree><p:sp><p:txBody>";
  for (const auto& p : paras) x += "<a:p>" + p + "</a:p>";
  return x + "</p:txBody></p:sp></p:spTree></p:cSld></p:" + root + ">";
}

// The text is not escaped here: a test that wants "<" in a run has to write "&lt;".
std::string run(const std::string& t) { return "<a:r><a:t>" + t + "</a:t></a:r>"; }

std::string rels(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string x = "<Relationships xmlns='" + PR + "'>";
  // Targets keep the order given, which matters for a slide with several notes parts, where the
  // last readable one is used.
  for (const auto& [id, target] : targets)
    x += "<Relationship Id='" + id + "' Target='" + target + "'/>";
  return x + "</Relationships>";
}

std::string presentation(const std::vector<std::string>& ids) {
  std::string x = "<p:presentation" + NS + "><p:sldIdLst>";
  // Each entry has two attributes called id: a plain number counted from 256, and the one in the
  // relationships namespace. Only the second leads the reader to a slide part, so ids may repeat
  // or name nothing.
  for (size_t i = 0; i < ids.size(); ++i)
    x += "<p:sldId id='" + std::to_string(256 + i) + "' r:id='" + ids[i] + "'/>";
  return x + "</p:sldIdLst></p:presentation>";
}

TEST(Pptx, PandocDeck) {
  // The second paragraph of slide 1 itself starts with two line breaks. The text therefore has
  // three line feeds in a row, one joining the paragraphs and two of its own, while the html keeps
  // just the two inside the p element.
  Pairs want = {
      {"Quarterly Plan\n\n\nPlanning Team",
       "<div class=\"slide\"><div class=\"slide-no\">Slide 1</div><h3>Quarterly Plan</h3><p>\n\n"
       "Planning Team</p></div>"},
      {"Plan\nBudget review\nHiring\nRemember the budget",
       "<div class=\"slide\"><div class=\"slide-no\">Slide 2</div><h3>Plan</h3><p>Budget review</p>"
       "<p>Hiring</p><div class=\"notes\"><b>Notes:</b> Remember the budget</div></div>"},
      {"Figures & 5 < 7\nRevenue grew in every region.\nSpeaker says hi",
       "<div class=\"slide\"><div class=\"slide-no\">Slide 3</div><h3>Figures &amp; 5 &lt; 7</h3>"
       "<p>Revenue grew in every region.</p><div class=\"notes\"><b>Notes:</b> Speaker says "
       "hi</div>"
       "</div>"},
      {"Closing\nFinal words",
       "<div class=\"slide\"><div class=\"slide-no\">Slide 4</div><h3>Closing</h3><p>Final words"
       "</p></div>"},
  };
  EXPECT_EQ(pairs(ext_pptx(test::source_dir() / "tests/fixtures/ooxml/deck.pptx")), want);
}

TEST(Pptx, LibreOfficeDeck) {
  Doc d = ext_pptx(test::source_dir() / "tests/fixtures/ooxml/deck_lo.pptx");
  ASSERT_EQ(d.blocks.size(), 4u);
  // rfind with position 0 can match only at the start, so this is a prefix test: the html after
  // the notes' first words is left open.
  EXPECT_EQ(d.blocks[1].html->rfind("<div class=\"slide\"><div class=\"slide-no\">Slide 2</div>"
                                    "<h3>Plan</h3><p>Budget review</p><p>Hiring</p>"
                                    "<div class=\"notes\"><b>Notes:</b> Remember the budget",
                                    0),
            0u);
  EXPECT_EQ(d.blocks[3].text, "Closing\nFinal words");
}

TEST(Pptx, Paragraphs) {
  // Six paragraphs go in and four come out: the empty run and the one of two blanks are dropped.
  // The break becomes a line feed, the field's 7 stays because digits are filtered only from
  // notes, and " keep " is not trimmed.
  std::string xml = part(
      "sld", {run("Title"), run("a") + "<a:br/>" + run("b"), "<a:r><a:t/></a:r>", run("  "),
              "<a:fld type='slidenum'><a:t>7</a:t></a:fld>", run(" keep ") + "<a:endParaRPr/>"});
  // Table cells and grouped shapes count like any other paragraph.
  xml.insert(xml.find("</p:spTree>"), "<p:graphicFrame><a:tbl><a:tr><a:tc><a:txBody><a:p>" +
                                          run("cell") +
                                          "</a:p></a:txBody></a:tc></a:tr></a:tbl></p:graphicFrame>"
                                          "<p:grpSp><p:sp><p:txBody><a:p>" +
                                          run("grouped") + "</a:p></p:txBody></p:sp></p:grpSp>");
  XmlDocPtr doc = parse_xml(xml);
  ASSERT_TRUE(doc);
  // The cell and the grouped shape were inserted before the end of the shape tree, so document
  // order puts them last.
  EXPECT_EQ(_ppt_paras(xmlDocGetRootElement(doc.get())),
            (std::vector<std::string>{"Title", "a\nb", "7", " keep ", "cell", "grouped"}));
}

TEST(Pptx, SlidesNotesAndGaps) {
  TempDir d;
  // Every entry of the slide list uses up a number, readable or not. Slide 2 is broken XML, rId9
  // (number 4) has no relationship and rId4 (number 5) names a part that is not in the archive, so
  // blocks come only from 1, 3 and 6. The target of rId5 starts with a slash and is taken from the
  // root of the archive.
  std::vector<ZipEntry> entries = {
      {"ppt/presentation.xml", presentation({"rId1", "rId2", "rId3", "rId9", "rId4", "rId5"})},
      {"ppt/_rels/presentation.xml.rels", rels({{"rId1", "slides/slide1.xml"},
                                                {"rId2", "slides/slide2.xml"},
                                                {"rId3", "slides/slide3.xml"},
                                                {"rId4", "slides/missing.xml"},
                                                {"rId5", "/ppt/slides/slide5.xml"}})},
      {"ppt/slides/slide1.xml", part("sld", {run("Plan"), run("Budget"), run("Hiring")})},
      {"ppt/slides/_rels/slide1.xml.rels", rels({{"rId1", "../slideLayouts/slideLayout1.xml"},
                                                 {"rId2", "../notesSlides/notesSlide1.xml"}})},
      {"ppt/notesSlides/notesSlide1.xml",
       part("notes", {run("Remember the budget"), run("4"), run(" 12"), run("x&lt;y")})},
      {"ppt/slides/slide2.xml", "<p:sld" + NS + "><broken>"},
      {"ppt/slides/slide3.xml", part("sld", {})},
      {"ppt/slides/slide5.xml", part("sld", {})},
      // Several notes targets: the last readable one wins; a broken one is passed over.
      {"ppt/slides/_rels/slide5.xml.rels", rels({{"n1", "../notesSlides/notesSlide1.xml"},
                                                 {"n2", "../notesSlides/notesSlide5.xml"},
                                                 {"n3", "../notesSlides/notesSlideBroken.xml"},
                                                 {"n4", "../notesSlides/notesSlideGone.xml"}})},
      {"ppt/notesSlides/notesSlide5.xml", part("notes", {run("only notes")})},
      {"ppt/notesSlides/notesSlideBroken.xml", "<p:notes"},
  };
  make_zip(d / "a.pptx", entries);
  // Of the notes on slide 1, "4" is dropped as a printed page number, but " 12" stays since its
  // blank is not a digit. Slide 3 has no text and still gives a block. Slide 6 has only notes, so
  // it gets no heading.
  Pairs want = {
      {"Plan\nBudget\nHiring\nRemember the budget\n 12\nx<y",
       "<div class=\"slide\"><div class=\"slide-no\">Slide 1</div><h3>Plan</h3><p>Budget</p>"
       "<p>Hiring</p><div class=\"notes\"><b>Notes:</b> Remember the budget<br> 12<br>x&lt;y</div>"
       "</div>"},
      {"", "<div class=\"slide\"><div class=\"slide-no\">Slide 3</div></div>"},
      {"only notes",
       "<div class=\"slide\"><div class=\"slide-no\">Slide 6</div><div class=\"notes\">"
       "<b>Notes:</b> only notes</div></div>"},
  };
  EXPECT_EQ(pairs(ext_pptx(d / "a.pptx")), want);
}

TEST(Pptx, AlternatesAndRepeatedSlides) {
  // A shape stored twice: the Choice (drawing 2010 markup) is read, the Fallback is not.
  const std::string alt =
      "<mc:AlternateContent xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'"
      " xmlns:a14='http://schemas.microsoft.com/office/drawing/2010/main'>"
      "<mc:Choice Requires='a14'><p:sp><p:txBody><a:p>" +
      run("x = 1") +
      "</a:p></p:txBody></p:sp>"
      "</mc:Choice><mc:Fallback><p:sp><p:txBody><a:p>" +
      run("x = 1") +
      "</a:p></p:txBody>"
      "</p:sp></mc:Fallback></mc:AlternateContent>";
  // The title, a joining line feed and the five characters of the equation make 994 + 1 + 5 =
  // 1000. Reading the Fallback as well would add six more and upset the counts below.
  const std::string title(994, 't');  // with "\nx = 1", 1000 characters a slide
  std::string slide = part("sld", {run(title)});
  slide.insert(slide.find("</p:spTree>"), alt);

  // The slide list names that slide 40,000 times: the text stops at MAX_TEXT.
  std::vector<std::string> ids(40000, "rId1");
  TempDir d;
  make_zip(d / "a.pptx", {{"ppt/presentation.xml", presentation(ids)},
                          {"ppt/_rels/presentation.xml.rels", rels({{"rId1", "slides/s.xml"}})},
                          {"ppt/slides/s.xml", slide}});
  Doc doc = ext_pptx(d / "a.pptx");
  // Whole slides of 1000 characters fill the budget and one more block takes the remainder. This
  // needs MAX_TEXT not to be a multiple of 1000 and to be less than the 40,000 slides hold.
  ASSERT_EQ(doc.blocks.size(), static_cast<size_t>(MAX_TEXT / 1000 + 1));
  // The second block comes from the part already parsed for the first, yet carries its own slide
  // number.
  EXPECT_EQ(doc.blocks[1].text, title + "\nx = 1");
  EXPECT_EQ(doc.blocks[1].html, "<div class=\"slide\"><div class=\"slide-no\">Slide 2</div><h3>" +
                                    title + "</h3><p>x = 1</p></div>");
  // The cut falls inside the title, which holds as long as the remainder is at most 994.
  EXPECT_EQ(doc.blocks.back().text, title.substr(0, MAX_TEXT % 1000));
}

TEST(Pptx, DamagedPresentations) {
  // An archive with a missing or malformed presentation part gives a document without blocks, even
  // when a slide part is there. A file that is no archive at all must throw.
  TempDir d;
  make_zip(d / "nopres.pptx", {{"ppt/slides/slide1.xml", part("sld", {run("x")})}});
  EXPECT_TRUE(ext_pptx(d / "nopres.pptx").blocks.empty());
  make_zip(d / "badpres.pptx", {{"ppt/presentation.xml", "<p:presentation"}});
  EXPECT_TRUE(ext_pptx(d / "badpres.pptx").blocks.empty());
  test::write_file(d / "text.pptx", "not a zip");
  EXPECT_THROW(ext_pptx(d / "text.pptx"), Error);
}

}  // namespace
}  // namespace qlm
