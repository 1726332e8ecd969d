// The preview record for flow and web documents indexed by real workers: keys and notice, the
// error records, block wrapping and marks, the flow cache, part URLs, and cleaned web pages.
#include "preview/preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "index_rows.h"
#include "indexed_folder.h"
#include "preview/doc_cache.h"
#include "preview/flow.h"
#include "test_support.h"
#include "util/html_entities.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

using Indexed = test::IndexedFolder;

// Names come in iteration order, so comparing with a literal list pins the order of the keys as
// well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

void set_mtime(const fs::path& p, double t) {
  const long long s = static_cast<long long>(t);
  struct timespec ts[2] = {{s, static_cast<long>((t - s) * 1e9)},
                           {s, static_cast<long>((t - s) * 1e9)}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(Build, RecordKeysNoticeAndErrorRecords) {
  Indexed d;
  test::write_file(d.root / "notes.txt", "alpha <b>\nthe river bank\n");
  test::write_file(d.root / "gone.txt", "river");
  // The explicit length keeps the NUL byte and the b after it; built from the literal alone, the
  // string would end after "a".
  test::write_file(d.root / "binary.txt", std::string("a\0b", 3));
  d.run();
  Json out = build(d.ix, d.id_of("notes.txt"), "river", 7);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"id", "name", "path", "type", "ext", "start",
                                                 "notice", "html"}));
  EXPECT_EQ(out["id"], d.id_of("notes.txt"));
  EXPECT_EQ(out["name"], "notes.txt");
  EXPECT_EQ(out["path"], (d.root / "notes.txt").string());
  EXPECT_EQ(out["type"], "flow");
  EXPECT_EQ(out["ext"], "txt");
  EXPECT_EQ(out["start"], 7);
  EXPECT_EQ(out["notice"], nullptr);
  EXPECT_EQ(out["html"],
            "<div class=\"b\" data-b=\"0\"><pre class=\"code\" style=\"counter-reset: ln 0\">"
            "<span class=\"l\">alpha &lt;b&gt;\n</span><span class=\"l\">the <mark "
            "class=\"hit\">river</mark> bank\n</span></pre></div>");

  // The stored notice of an indexed file, and the extracted document's own notice.
  Json binary = build(d.ix, d.id_of("binary.txt"), "");
  EXPECT_EQ(binary["notice"], "Binary file");
  EXPECT_EQ(binary["html"], "<p class=\"empty\">No text content.</p>");
  test::set_file_state(d.ix, "notes.txt", "error", "ValueError: stored");
  EXPECT_EQ(build(d.ix, d.id_of("notes.txt"), "")["notice"], "ValueError: stored");

  // The index is not run again after the removal, so the row survives and build gets as far as
  // looking for the file. An id without a row gives a different error, checked last.
  const long long gone = d.id_of("gone.txt");
  fs::remove(d.root / "gone.txt");
  EXPECT_EQ(to_json(build(d.ix, gone, "river")),
            to_json(Json{{"error", "File not found (moved, deleted or drive not connected):\n" +
                                       (d.root / "gone.txt").string()}}));
  EXPECT_EQ(to_json(build(d.ix, gone + 100, "river")),
            R"({"error": "File is no longer in the index"})");
}

TEST(Flow, BlocksAreWrappedAndMarkedFromTheCachedDocument) {
  Indexed d;
  test::write_file(d.root / "a.txt", "x");
  d.run();
  const FileRecord f = d.record("a.txt");
  FlowCache cache;
  // A document as a reader might give it: HTML blocks, a text-only block, an empty-HTML block.
  auto doc = std::make_shared<Doc>(Doc{.kind = "flow"});
  // The first block's text and HTML differ, so the output shows which was used: non-empty HTML
  // wins, while missing and empty HTML both fall back to the escaped text in a paragraph. The
  // title attribute also holds the query word and must come out unmarked.
  doc->blocks = {{"River <1>", std::string("<h1 title=\"river\">River &amp; sea</h1>")},
                 {"a < river > b", std::nullopt},
                 {"plain river", std::string()}};
  doc->notice = "Some pages were skipped";
  // The key is the path with the modification time, so the time must be the file's current one.
  // With another, _flowdoc would miss this entry and read the real file, which holds only "x".
  cache.insert(f.path, file_mtime(f.path), f.id, doc);

  Json marked = _flowdoc(d.ix, f, Query("river"), cache);
  EXPECT_EQ(keys(marked), (std::vector<std::string>{"type", "html", "notice"}));
  EXPECT_EQ(marked["notice"], "Some pages were skipped");
  EXPECT_EQ(
      marked["html"],
      "<div class=\"b\" data-b=\"0\"><h1 title=\"river\"><mark class=\"hit\">River</mark> "
      "&amp; sea</h1></div>"
      "<div class=\"b\" data-b=\"1\"><p>a &lt; <mark class=\"hit\">river</mark> &gt; b</p></div>"
      "<div class=\"b\" data-b=\"2\"><p>plain <mark class=\"hit\">river</mark></p></div>");
  // No query: HTML as it is, text only escaped; the cached blocks never carry marks.
  EXPECT_EQ(_flowdoc(d.ix, f, Query(""), cache)["html"],
            "<div class=\"b\" data-b=\"0\"><h1 title=\"river\">River &amp; sea</h1></div>"
            "<div class=\"b\" data-b=\"1\"><p>a &lt; river &gt; b</p></div>"
            "<div class=\"b\" data-b=\"2\"><p>plain river</p></div>");
  // A miss in either call would have added an entry of its own, so a single key shows that both
  // used the inserted document.
  EXPECT_EQ(cache.keys().size(), 1u);
}

TEST(Flow, CacheIsFirstInFirstOutAndFollowsTheModificationTime) {
  Indexed d;
  for (int i = 0; i < 9; ++i)
    test::write_file(d.root / ("f" + std::to_string(i) + ".txt"), "river " + std::to_string(i));
  d.run();
  FlowCache cache;
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& [p, t] : cache.keys()) out.push_back(fs::path(p).filename().string());
    return out;
  };
  for (int i = 0; i < 8; ++i)
    _flowdoc(d.ix, d.record("f" + std::to_string(i) + ".txt"), Query("river"), cache);
  // The cache is full at eight entries. If a hit moved its entry to the back, f1.txt would now be
  // in front and f8.txt would push that out instead of f0.txt.
  _flowdoc(d.ix, d.record("f0.txt"), Query("river"), cache);  // a hit does not refresh it
  EXPECT_EQ(names().front(), "f0.txt");
  _flowdoc(d.ix, d.record("f8.txt"), Query("river"), cache);
  EXPECT_EQ(names(), (std::vector<std::string>{"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt",
                                               "f6.txt", "f7.txt", "f8.txt"}));

  // Changed on disk: extracted again under its new time; the old entry stays until pushed out.
  test::write_file(d.root / "f5.txt", "changed river");
  // A fixed time makes the new key differ from the cached one, which a quick rewrite might not.
  // The quarter second has an exact binary form, so the key can be compared for equality below.
  set_mtime(d.root / "f5.txt", 2000000000.25);
  // The index is not run again. The cached text was "river 5", so a mark on "changed" proves a
  // fresh extraction.
  Json out = _flowdoc(d.ix, d.record("f5.txt"), Query("changed"), cache);
  EXPECT_NE(out["html"].get<std::string>().find("<mark class=\"hit\">changed</mark>"),
            std::string::npos);
  auto k = cache.keys();
  EXPECT_EQ(k.back(), std::make_pair((d.root / "f5.txt").string(), 2000000000.25));
  // The second f5.txt is a ninth entry, so f1.txt goes, while the outdated f5.txt keeps its old
  // place.
  EXPECT_EQ(names(), (std::vector<std::string>{"f2.txt", "f3.txt", "f4.txt", "f5.txt", "f6.txt",
                                               "f7.txt", "f8.txt", "f5.txt"}));
}

TEST(Flow, ImagesOfZipDocumentsPointAtTheirParts) {
  // Slashes stay, and other reserved or non-ASCII characters are percent-encoded by UTF-8 byte:
  // the blank gives %20, é gives %C3%A9, and + gives %2B, since a bare + in a query string is
  // often read as a blank.
  EXPECT_EQ(part_url(7, "word/media/my pic é+x.png"),
            "/api/part?id=7&part=word/media/my%20pic%20%C3%A9%2Bx.png");
  EXPECT_EQ(part_url(12, "A-z_0.9~/b&c?d#e%"), "/api/part?id=12&part=A-z_0.9~/b%26c%3Fd%23e%25");

  Indexed d;
  fs::copy_file(test::source_dir() / "tests/fixtures/ooxml/report.docx", d.root / "report.docx");
  d.run();
  const long long id = d.id_of("report.docx");
  Json out = build(d.ix, id, "report");
  EXPECT_EQ(out["type"], "flow");
  const std::string html = out["html"];
  // The URL stands in an attribute, where its & is written as a character reference, so the text
  // searched for must be escaped the same way.
  EXPECT_NE(html.find(esc(part_url(id, "word/media/rId22.png"))), std::string::npos) << html;
  EXPECT_NE(html.find("<mark class=\"hit\">"), std::string::npos) << html;
  EXPECT_EQ(html.rfind("<div class=\"b\" data-b=\"0\">", 0), 0u) << html;

  // A rebuild gives the unchanged file a new id: its images must point at the new one.
  d.ix.run(true);
  const long long again = d.id_of("report.docx");
  // With an unchanged id, the last check would pass even if the old image URLs were reused.
  ASSERT_NE(again, id);
  const std::string rebuilt = build(d.ix, again, "report")["html"];
  EXPECT_NE(rebuilt.find(esc(part_url(again, "word/media/rId22.png"))), std::string::npos);
}

// Word, Excel and PowerPoint 97 files are shown by their own readers, as the index read them,
// although the preview reaches the opened file under another name.
TEST(Flow, LegacyOfficeFilesThroughTheirReaders) {
  Indexed d;
  for (const char* name : {"words.doc", "sheets.xls", "slides.ppt"})
    fs::copy_file(test::source_dir() / "tests/fixtures/legacy" / name, d.root / name);
  d.run();
  for (const char* name : {"words.doc", "sheets.xls", "slides.ppt"}) {
    Json out = build(d.ix, d.id_of(name), "");
    EXPECT_EQ(out["type"], "flow") << name;
    EXPECT_EQ(out["notice"], nullptr) << name;
  }
  // Checks that a spreadsheet arrives as table HTML, not plain text, and that marking reaches the
  // words in it.
  const std::string sheets = build(d.ix, d.id_of("sheets.xls"), "Northern")["html"];
  EXPECT_NE(sheets.find("<table"), std::string::npos) << sheets;
  EXPECT_NE(sheets.find("<mark class=\"hit\">Northern</mark>"), std::string::npos) << sheets;
}

// A word whose letters sit in several formatting runs (a real office program's file): every piece
// is marked, and the pieces of one word share their hit number within the block.
TEST(Flow, WordsSplitAcrossRunsAreMarkedPieceByPiece) {
  Indexed d;
  fs::copy_file(test::source_dir() / "tests/fixtures/ooxml/split.docx", d.root / "split.docx");
  d.run();
  const std::string html = build(d.ix, d.id_of("split.docx"), "harbour lighthouse reddish")["html"];
  const std::string P = "<mark class=\"hit\" data-hit=\"0\">", M = "<mark class=\"hit\">",
                    E = "</mark>";
  // Hit numbers start again at 0 in each block: "harbour" is hit 0 in the first and "lighthouse"
  // is hit 0 in the third. There "reddish" is hit 1, but a hit that lies within one piece carries
  // no number.
  const std::string blocks[] = {
      "<p>The old " + P + "har" + E + "<b>" + P + "bo" + E + "</b>" + P + "ur" + E +
          " wall was repaired.</p>",
      "<p>Ships wait outside the " + M + "harbour" + E + " at night.</p>",
      // A run that changes only the colour gives no tag: "reddish" is one piece.
      "<p>The " + P + "light" + E + "<i>" + P + "house" + E + "</i> keeper writes in " + M +
          "reddish" + E + " ink.</p>"};
  std::string want;
  for (int i = 0; i < 3; ++i)
    want += "<div class=\"b\" data-b=\"" + std::to_string(i) + "\">" + blocks[i] + "</div>";
  EXPECT_EQ(html, want);
}

TEST(Web, WordsSplitByInlineTagsAndImageDescriptionsAreMarked) {
  Indexed d;
  test::write_file(d.root / "split.html",
                   "<html><head><title>Harbour</title></head><body>"
                   "<p>The old <a href=\"#w\">har</a><span class=\"x\">bo</span>ur wall.</p>"
                   "<p><img src=\"tower.png\" alt=\"Lighthouse at dusk\"> Sea<em>harbour</em></p>"
                   "</body></html>");
  d.run();
  const std::string html = build(d.ix, d.id_of("split.html"), "harbour lighthouse")["html"];
  // The three pieces of "harbour" share number 0. The "Lighthouse" hit lies wholly inside the
  // image description, so the mark around the image has no number.
  const std::string P = "<mark class=\"hit\" data-hit=\"0\">", E = "</mark>";
  // The title is not shown, "Seaharbour" is one word: neither is marked.
  EXPECT_EQ(html, std::string(WEB_POLICY) + "<html><head><title>Harbour</title>" + WEB_STYLE +
                      "</head><body><p>The old <a href=\"#w\">" + P + "har" + E +
                      "</a><span class=\"x\">" + P + "bo" + E + "</span>" + P + "ur" + E +
                      " wall.</p><p><mark class=\"hit alt\"><img src=\"tower.png\" "
                      "alt=\"Lighthouse at dusk\"></mark> Sea<em>harbour</em></p></body></html>");
}

TEST(Web, PagesComeBackCleanedMarkedAndStyled) {
  Indexed d;
  // Names vary in case, one handler value is unquoted, and one URL has a blank before its scheme,
  // so plain lower-case matching would not find them all.
  test::write_file(d.root / "page.html",
                   "<HTML><HEAD><title>River page</title><script>alert('river')</script></HEAD>"
                   "<body onload=\"steal()\"><a href=\"javascript:evil()\">river link</a>"
                   "<p onclick='x()' OnMouseOver=y()>The river &amp; the sea</p>"
                   "<img src=\" javascript:alert(1)\"><iframe src=\"https://example.com\"></iframe>"
                   "</body></HTML>");
  test::write_file(d.root / "bare.htm", "<p>river</p>");
  test::write_file(d.root / "typed.htm", "\n<!DOCTYPE html><p>river</p>");
  d.run();
  Json out = build(d.ix, d.id_of("page.html"), "river");
  EXPECT_EQ(out["type"], "web");
  const std::string html = out["html"];
  // The page writes OnMouseOver in mixed case, so the unwanted strings are searched for in a
  // lower-cased copy. The cast to unsigned char keeps tolower defined for bytes above 127.
  const std::string lowered = [&] {
    std::string s = html;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  // "alert(" stands in the script body as well as in the image URL, so removing only the script
  // tags would fail here.
  for (const char* bad :
       {"<script", "alert(", "onload", "onclick", "onmouseover", "javascript:", "<iframe"})
    EXPECT_EQ(lowered.find(bad), std::string::npos) << bad << " in " << html;
  EXPECT_NE(html.find(std::string(WEB_STYLE) + "</HEAD>"), std::string::npos) << html;
  EXPECT_NE(html.find("<mark class=\"hit\">river</mark> link"), std::string::npos) << html;
  EXPECT_NE(html.find("The <mark class=\"hit\">river</mark> &amp; the sea"), std::string::npos)
      << html;

  Json bare = build(d.ix, d.id_of("bare.htm"), "river");
  // Without a head or a declaration, both additions go to the very start, policy first.
  EXPECT_EQ(bare["html"],
            std::string(WEB_POLICY) + WEB_STYLE + "<p><mark class=\"hit\">river</mark></p>");
  // The policy comes before anything that could load, after a declaration that must stay first.
  Json typed = build(d.ix, d.id_of("typed.htm"), "river");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix, in
  // which the page's leading newline is kept.
  EXPECT_EQ(
      typed["html"].get<std::string>().rfind(std::string("\n<!DOCTYPE html>") + WEB_POLICY, 0), 0u)
      << typed["html"];
}

}  // namespace
}  // namespace qlm
