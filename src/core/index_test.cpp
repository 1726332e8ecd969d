/*
 * Tests Index against real database files in temporary folders: schema, file permissions,
 * settings, roots, rollback and connections per thread. Most tests act through the facade, then
 * read back both its answer and the stored rows, so that a value reported but not stored, or the
 * reverse, is noticed. Every test makes its own folder and its own Index.
 */
#include "core/index.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/data_dir.h"
#include "core/schema.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm {

TEST(Index, SchemaAndReopen) {
  test::TempDir tmp;
  {
    Index ix(tmp / "index.db");
    ix.store().set_settings({{"ocr_lang", "deu"}});  // stored as given: no OCR program asked
    // The columns come in declared order, so the joined text pins names, types and order at once.
    // A change to the `files` table fails here until this text and FILE_COLUMNS both follow it.
    Stmt cols(ix.store().db(), "SELECT name, type FROM pragma_table_info('files')");
    std::string decl;
    std::vector<std::string> names;
    while (cols.step()) {
      decl += cols.text(0) + " " + cols.text(1) + ",";
      names.push_back(cols.text(0));
    }
    EXPECT_EQ(decl,
              "id INTEGER,root_id INT,rel TEXT,name TEXT,ext TEXT,type TEXT,size INT,mtime REAL,"
              "kind TEXT,pages INT,seg_lo INT,seg_hi INT,status TEXT,error TEXT,");
    // The record reader's column list is the table's.
    EXPECT_EQ(names, std::vector<std::string>(FILE_COLUMNS.begin(), FILE_COLUMNS.end()));
    EXPECT_EQ(std::get<std::string>(ix.store().db().rows("PRAGMA journal_mode")[0][0]), "wal");
  }
  // The first Index was destroyed at the end of the block above, so the setting read here can only
  // come from the file.
  Index again(tmp / "index.db");
  EXPECT_EQ(again.settings()["ocr_lang"], "deu");
}

TEST(Index, DatabaseFilesAreOwnerOnly) {
  test::TempDir tmp;
  // Masking with perms::all keeps the nine access bits and drops the set-id and sticky bits.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  // A file an earlier version left readable by everyone is narrowed; new side files follow it.
  test::write_file(tmp / "index.db", "");
  // Starting from 0777 means the 0600 expected below can only come from opening the Index,
  // whatever the umask.
  fs::permissions(tmp / "index.db", fs::perms::all);
  Index ix(tmp / "index.db");
  ix.store().set_settings({{"ocr_lang", "deu"}});
  // SQLite normally removes the -wal and -shm files when the last connection closes, so they are
  // checked while `ix` is alive.
  for (const char* f : {"index.db", "index.db-wal", "index.db-shm"}) {
    ASSERT_TRUE(fs::exists(tmp / f)) << f;
    EXPECT_EQ(mode(tmp / f), owner_rw) << f;
  }
}

TEST(Index, Settings) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      to_json(ix.settings()),
      R"({"ocr": true, "ocr_lang": "eng", "ocr_pdf_pages": 30, "prefix": true, )"
      R"("skip_hidden": true, "exclude": "node_modules;.git;__pycache__;$RECYCLE.BIN;System Volume Information", )"
      R"("watch": true})");
  ix.set_settings({{"ocr", false}, {"bogus", 1}, {"exclude", "caf\xC3\xA9"}});
  // Only the keys that were sent get a row. The other settings stay defaults: two rows here, yet
  // settings() below gives seven keys.
  EXPECT_EQ(test::stored_settings(ix),
            (std::map<std::string, std::string>{{"exclude", "\"caf\\u00e9\""}, {"ocr", "false"}}));
  Json s = ix.settings();
  EXPECT_EQ(s["ocr"], false);
  EXPECT_EQ(s["exclude"], "caf\xC3\xA9");
  EXPECT_EQ(s["ocr_pdf_pages"], 30);
  EXPECT_EQ(s.size(), 7u);
  EXPECT_THROW(ix.set_settings(Json::array({1})), Error);
}

TEST(Index, SettingsOfTheWrongTypeOrSizeAreRefusedWhole) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  struct Case {
    Json values;
    std::string error;  // "" = stored
  };
  // The cases sit on both sides of each rule: 10000 characters are stored and 10001 refused; 12.0
  // passes as a whole number and 2.5 does not.
  const Case cases[] = {
      {{{"exclude", 5}}, "setting exclude must be a text of at most 10000 characters"},
      {{{"exclude", std::string(10001, 'x')}},
       "setting exclude must be a text of at most 10000 characters"},
      {{{"exclude", std::string(10000, 'x')}}, ""},
      {{{"ocr", 1}}, "setting ocr must be true or false"},
      {{{"skip_hidden", "yes"}}, "setting skip_hidden must be true or false"},
      {{{"ocr_pdf_pages", "10"}}, "setting ocr_pdf_pages must be a whole number from 0 to 100000"},
      {{{"ocr_pdf_pages", 2.5}}, "setting ocr_pdf_pages must be a whole number from 0 to 100000"},
      {{{"ocr_pdf_pages", -1}}, "setting ocr_pdf_pages must be a whole number from 0 to 100000"},
      {{{"ocr_pdf_pages", 12.0}}, ""},
      {{{"ocr_lang", Json::array({"eng"})}},
       "setting ocr_lang must be a text of at most 200 characters"},
      // One bad value keeps the good ones beside it from being stored.
      {{{"prefix", false}, {"ocr_lang", nullptr}},
       "setting ocr_lang must be a text of at most 200 characters"},
  };
  for (const auto& c : cases) {
    Json before = ix.settings();
    try {
      ix.set_settings(c.values);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.error, "") << c.values.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      EXPECT_EQ(std::string(e.what()), c.error) << c.values.dump();
      // Comparing all settings, not just the refused key, is what shows that `prefix` was not
      // stored in the last case.
      EXPECT_EQ(ix.settings(), before) << c.values.dump();
    }
  }
}

TEST(Index, StoredSettingsAreReadByOneRuleAndBadOnesReported) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  // Values stored before they were checked on the way in.
  const std::pair<const char*, const char*> stored[] = {
      {"skip_hidden", "0"}, {"ocr", R"("")"},         {"ocr_pdf_pages", R"("10")"},
      {"exclude", "5"},     {"ocr_lang", "not json"}, {"prefix", "null"}};
  // Written straight to the table, because set_settings would refuse values of these types.
  for (const auto& [key, text] : stored) test::put_setting_text(ix, key, text);
  // Reading is more lenient than storing: 0, the empty text and null read as false, and the text
  // "10" as the number 10. A number for `exclude` and text that is not JSON fall back to the
  // default.
  Json s = ix.settings();
  EXPECT_EQ(s["skip_hidden"], false);
  EXPECT_EQ(s["ocr"], false);
  EXPECT_EQ(s["ocr_pdf_pages"], 10);
  EXPECT_EQ(s["prefix"], false);
  EXPECT_EQ(s["exclude"], Index::DEFAULTS()["exclude"]);
  EXPECT_EQ(s["ocr_lang"], "eng");
  Json problems = ix.setting_errors();
  // Values that could be converted are no problem; only the two replaced by defaults are reported.
  EXPECT_EQ(problems.size(), 2u) << problems.dump();
  EXPECT_EQ(problems["exclude"], "must be a text of at most 10000 characters");
  EXPECT_TRUE(problems.contains("ocr_lang"));
}

TEST(Index, RootsAddAndRemove) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  Index ix(tmp / "index.db");
  ix.add_root((tmp / "a").string());
  ix.add_root((tmp / "a/../a/").string());  // same folder, not added twice
  ix.add_root((tmp / "b").string());
  try {
    // The folder "nope" does not exist either, yet the message expected below has "nope/.."
    // already folded away.
    ix.add_root((tmp / "nope/../missing").string());
    FAIL() << "missing folder accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Folder not found: " + (tmp / "missing").string());
  }
  Json roots = ix.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0]["path"], (tmp / "a").string());
  EXPECT_EQ(roots[0]["exists"], true);
  EXPECT_EQ(roots[0]["portable"], false);
  EXPECT_EQ(roots[0]["files"], 0);

  // Rows of both roots, then remove the first root: only its rows go.
  const long long ra = roots[0]["id"], rb = roots[1]["id"];
  // One file of 5 bytes under each root, which gives the 2 files and 10 bytes in the stats below.
  for (long long r : {ra, rb}) {
    const long long id = test::add_file_rows(
        ix, r, {.rel = "x.txt", .segs = {{0, "alpha"}}, .size = 5, .mtime = 1.5});
    test::add_ocr_page(ix, id, 0, 10, 10, "[]");
  }
  EXPECT_EQ(ix.roots()[0]["files"], 1);
  Json st = ix.stats();
  EXPECT_EQ(to_json(st), R"({"files": 2, "bytes": 10, "types": {"text": 2}})");
  long long first_file = test::file_ids(ix).front();
  Json rec = ix.file(first_file);
  EXPECT_EQ(rec["path"], (tmp / "a/x.txt").string());
  EXPECT_EQ(rec["mtime"], 1.5);
  EXPECT_FALSE(rec.contains("rootpath"));

  ix.remove_root(ra);
  // An id that no root has is accepted without an error, and the counts below show that it removes
  // nothing.
  ix.remove_root(9999);
  EXPECT_EQ(test::row_count(ix, "files"), 1);
  EXPECT_EQ(test::row_count(ix, "segs"), 2);
  EXPECT_EQ(test::row_count(ix, "ocr"), 1);
  EXPECT_EQ(test::segs_matching(ix, "alpha"), 1);
  EXPECT_TRUE(ix.file(first_file).is_null());
  EXPECT_EQ(ix.roots().size(), 1u);
  // An empty index must give an empty object for "types", not null.
  EXPECT_EQ(to_json(Index(tmp / "other.db").stats()), R"({"files": 0, "bytes": 0, "types": {}})");
}

TEST(Index, HomeExpansion) {
  test::TempDir tmp;
  fs::create_directories(tmp / "home/docs");
  // "~" is expanded from HOME, so pointing it into the temporary folder lets the test know the
  // resulting path.
  setenv("HOME", (tmp / "home").c_str(), 1);
  Index ix(tmp / "index.db");
  ix.add_root("~/docs");
  ix.add_root("~/docs");
  Json roots = ix.roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["path"], (tmp / "home/docs").string());
}

TEST(Index, FailedWriteRollsBackAndReleasesLock) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  // The first insert succeeds and the second fails, so the zero rows counted below show that the
  // first was undone.
  EXPECT_THROW(ix.store().write([](Db& d) {
    d.exec("INSERT INTO settings VALUES('ocr', 'false')");
    d.exec("INSERT INTO no_such_table VALUES(1)");
  }),
               DbError);
  EXPECT_EQ(test::row_count(ix, "settings"), 0);
  ix.set_settings({{"ocr", false}});  // the lock is free again
  EXPECT_EQ(ix.settings()["ocr"], false);
}

TEST(Index, ConnectionPerThread) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  Db* mine = &ix.store().db();
  Db* other = nullptr;
  std::thread t([&] {
    other = &ix.store().db();
    ix.set_settings({{"prefix", false}});
  });
  t.join();
  // Only the addresses are compared: the other thread has ended, so its connection is not used
  // through `other`.
  EXPECT_NE(mine, other);
  // The setting was written through the other connection and is read through this thread's own, so
  // the change must be visible across connections.
  EXPECT_EQ(ix.settings()["prefix"], false);
}

}  // namespace qlm
