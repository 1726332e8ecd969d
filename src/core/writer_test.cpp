/*
 * Checks the segment writer against an index in a temporary directory. Each test hands batches of
 * made-up results to SegmentWriter::write and reads the rows back, so no extraction runs. The
 * cases cover how texts are grouped into segments, what becomes of errors, notices and replaced
 * files, a root removed before the write, and a batch that fails partway.
 */
#include "core/writer.h"

#include <gtest/gtest.h>

#include "core/index.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm {
namespace {

// Members are built in this order and destroyed in reverse: the index lives in the directory, and
// the writer keeps a reference to the index's store.
struct Fixture {
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  SegmentWriter w{ix.store()};
  long long root = 0;
  Fixture() {
    fs::create_directories(tmp / "r");
    ix.add_root((tmp / "r").string());
    root = ix.roots()[0]["id"];
  }
  // The file is not created on disk; its size and time are invented. A test that replaces a file
  // sets old itself.
  BatchEntry entry(const std::string& rel, const std::string& type, WorkerResult r) {
    return {root, rel, ScanEntry{tmp / "r" / rel, type, 100, 1700000000.5}, std::move(r), {},
            {},   {}};
  }
  // "loc:body" of the file's segments in rowid order, checking the range is contiguous.
  std::vector<std::string> segs(const std::string& rel) {
    const FileRecord f = test::file_of(ix, rel);
    std::vector<std::string> out;
    long long expect = f.seg_lo.value_or(-1);
    for (const test::SegRow& r : test::segs_of(ix, f.id)) {
      EXPECT_EQ(r.rowid, expect++) << rel;
      out.push_back(std::to_string(r.loc) + ":" + r.body);
    }
    // expect has moved one past the last rowid: for a range 4..6 it ends at 7, and 7 - 1 must
    // equal seg_hi.
    EXPECT_EQ(expect - 1, f.seg_hi.value_or(-1)) << rel;
    return out;
  }
};

WorkerResult ok(const std::string& kind, std::vector<std::string> texts) {
  WorkerResult r;
  r.kind = kind;
  r.pages = static_cast<long long>(texts.size());
  r.texts = std::move(texts);
  return r;
}

using Segs = std::vector<std::string>;

}  // namespace

TEST(Writer, SegmentLayout) {
  Fixture f;
  const std::string s700(700, 'a'), s100(100, 'b'), s1199(1199, 'c'), s1300(1300, 'd');
  WriteCounts counts = f.w.write({
      f.entry("Reports/Q1_sales/summary-final.old.docx", "word", ok("flow", {"x"})),
      f.entry("p.pdf", "pdf", ok("paged", {"one", " \n", "three"})),
      f.entry("f.docx", "word", ok("flow", {s700, s700, s100})),
      f.entry("g.docx", "word", ok("flow", {s1199, "z", "tail"})),
      f.entry("big.docx", "word", ok("flow", {s1300, "e"})),
      f.entry("s.pptx", "slides", ok("flow", {"A", "", "C"})),
      f.entry("w.txt", "text", ok("flow", {"a", "  "})),
      f.entry("empty.txt", "text", ok("flow", {})),
  });
  EXPECT_EQ(f.segs("Reports/Q1_sales/summary-final.old.docx"),
            (Segs{"-1:Reports Q1 sales summary final old docx", "0:x"}));
  // The blank page gets no segment, yet the page after it keeps location 2.
  EXPECT_EQ(f.segs("p.pdf"), (Segs{"-1:p pdf", "0:one", "2:three"}));
  // 700 characters leave the group open and 1400 pass the limit of 1200, so it closes there; the
  // third text opens a new one at location 2.
  EXPECT_EQ(f.segs("f.docx"), (Segs{"-1:f docx", "0:" + s700 + "\n" + s700, "2:" + s100}));
  // 1199 + 1 reaches the limit exactly, as the joining newline is not counted.
  EXPECT_EQ(f.segs("g.docx"), (Segs{"-1:g docx", "0:" + s1199 + "\nz", "2:tail"}));
  EXPECT_EQ(f.segs("big.docx"), (Segs{"-1:big docx", "0:" + s1300, "1:e"}));
  EXPECT_EQ(f.segs("s.pptx"), (Segs{"-1:s pptx", "0:A", "1:", "2:C"}));
  // Blankness is judged on the whole group, so the blank second text is kept.
  EXPECT_EQ(f.segs("w.txt"), (Segs{"-1:w txt", "0:a\n  "}));
  EXPECT_EQ(f.segs("empty.txt"), (Segs{"-1:empty txt"}));
  EXPECT_EQ(counts.added, 8);
  EXPECT_EQ(counts.errors, 0);
}

TEST(Writer, ErrorsNoticesOcrAndReplacement) {
  Fixture f;
  WorkerResult bad;
  bad.error = "ValueError: broken";
  WorkerResult locked = ok("paged", {});
  locked.notice = "Password protected";
  WorkerResult scanned = ok("paged", {"caf\xC3\xA9"});
  scanned.ocr = {{0, 2480, 3508, {{"caf\xC3\xA9", 0.1, 0.2, 0.30001, 0.25}}}};
  WriteCounts counts =
      f.w.write({f.entry("bad.pdf", "pdf", bad), f.entry("locked.pdf", "pdf", locked),
                 f.entry("scan.png", "image", scanned)});

  auto row = [&](const std::string& rel) { return f.ix.file(test::file_id(f.ix, rel)); };
  Json b = row("bad.pdf");
  EXPECT_EQ(b["status"], "error");
  // The failed result has no kind of its own, so the writer falls back to "flow".
  EXPECT_EQ(b["kind"], "flow");
  EXPECT_EQ(b["pages"], 0);
  EXPECT_EQ(b["error"], "ValueError: broken");
  EXPECT_EQ(b["mtime"], 1700000000.5);
  EXPECT_EQ(f.segs("bad.pdf"), (Segs{"-1:bad pdf"}));
  Json l = row("locked.pdf");
  EXPECT_EQ(l["status"], "ok");
  EXPECT_EQ(l["error"], "Password protected");
  EXPECT_EQ(counts.errors, 1);
  EXPECT_EQ(counts.added, 3);

  auto ocr = test::ocr_rows(f.ix);
  ASSERT_EQ(ocr.size(), 1u);
  EXPECT_EQ(ocr[0].words, R"([["caf\u00e9",0.1,0.2,0.30001,0.25]])");
  EXPECT_EQ(ocr[0].w, 2480.0);

  // Re-indexing replaces row, segments and OCR rows with a new id.
  long long old_id = row("scan.png")["id"];
  auto e = f.entry("scan.png", "image", ok("paged", {"new text"}));
  // The id is enough: the writer reads the segment range from the row as it stands.
  FileRow old;
  old.id = old_id;
  e.old = old;
  f.w.write({e});
  EXPECT_NE(row("scan.png")["id"], old_id);
  EXPECT_EQ(f.segs("scan.png"), (Segs{"-1:scan png", "0:new text"}));
  EXPECT_EQ(test::row_count(f.ix, "ocr"), 0);
  EXPECT_EQ(test::segs_matching(f.ix, "cafe"), 0);
}

TEST(Writer, RemovedRootIsNotWrittenBack) {
  Fixture f;
  f.w.write({f.entry("a.txt", "text", ok("flow", {"alpha"}))});
  FileRow old;
  old.id = test::file_id(f.ix, "a.txt");
  // The range as an earlier scan saw it, stale by the last write: deleting rowids 1..2 then would
  // take the segments of b.txt.
  old.seg_lo = 1;
  old.seg_hi = 2;
  f.ix.remove_root(f.root);
  // Another root's segments now take the freed rowids.
  fs::create_directories(f.tmp / "other");
  f.ix.add_root((f.tmp / "other").string());
  long long other = f.ix.roots()[0]["id"];
  f.w.write({{other,
              "b.txt",
              ScanEntry{f.tmp / "other/b.txt", "text", 1, 1},
              ok("flow", {"beta"}),
              {},
              {},
              {}}});
  auto e = f.entry("a.txt", "text", ok("flow", {"alpha"}));
  e.old = old;
  f.w.write({e});
  EXPECT_EQ(test::row_count(f.ix, "files"), 1);
  EXPECT_EQ(test::row_count(f.ix, "segs"), 2) << "b.txt keeps its segments";
}

TEST(Writer, FailedBatchRollsBack) {
  Fixture f;
  // Fires on the OCR insert, which comes after the rows and segments of both files, so the zero
  // counts below show a rollback.
  f.ix.store().db().exec(
      "CREATE TRIGGER boom BEFORE INSERT ON ocr BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  WorkerResult r = ok("paged", {"x"});
  // A page without words still inserts an OCR row, and that sets off the trigger.
  r.ocr = {{0, 1, 1, {}}};
  EXPECT_THROW(
      f.w.write({f.entry("a.txt", "text", ok("flow", {"a"})), f.entry("b.png", "image", r)}),
      DbError);
  EXPECT_EQ(test::row_count(f.ix, "files"), 0);
  EXPECT_EQ(test::row_count(f.ix, "segs"), 0);
  f.w.write({});  // an empty batch takes no lock and writes nothing
}

}  // namespace qlm
