#include "extract/legacy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "extract/extract.h"
#include "test_support.h"
#include "util/error.h"
#include "util/html_entities.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

std::vector<std::string> texts(const Doc& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc.blocks) out.push_back(b.text);
  return out;
}

using Lines = std::vector<std::string>;

// UTF-16 little-endian bytes of Latin-1 text.
std::string wide(std::string_view latin1) {
  std::string out;
  for (char c : latin1) out += std::string{c, '\0'};
  return out;
}

TEST(LegacyScan, Runs) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  const std::string long_wide = wide(std::string(200, 'w'));
  const Case cases[] = {
      // Wide runs first, then single-byte runs, each in file order.
      {"both passes",
       "\x01plain words\x02"s + wide("Wide text") + "\x03more plain\x04" + wide("ab"),
       {"Wide text", "plain words", "more plain"}},
      // Runs start at any offset; four pairs or six bytes at least.
      {"odd offset",
       "\x01"s + wide("Abcd") + "\x02" + wide("Abc") +
           "\x03"
           "Abcde\x04",
       {"Abcd"}},
      // More than half letters (Latin-1 letters count, x and / signs do not).
      {"letter ratio",
       "\x01"
       "ab1234\x02"
       "abc123\x02"
       "abcd12\x02"
       "\xe9\xe8\xd7\xf7\xaa\xb5"s,
       {"abcd12", "\xc3\xa9\xc3\xa8\xc3\x97\xc3\xb7\xc2\xaa\xc2\xb5"}},
      // Tabs belong to single-byte runs.
      {"tab",
       "\x01"
       "one\ttwo\x02"s,
       {"one\ttwo"}},
      // 200 wide characters: no single-byte pass.
      {"no second pass", long_wide + "\x01single byte words\x02", {std::string(200, 'w')}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    Doc doc = _legacy_scan(c.bytes);
    EXPECT_EQ(texts(doc), c.lines) << c.name;
    EXPECT_EQ(doc.notice, LEGACY_NOTICE) << c.name;
    EXPECT_EQ(doc.kind, "flow") << c.name;
  }
}

bool has_block(const Doc& doc, const std::string& text) {
  return std::any_of(doc.blocks.begin(), doc.blocks.end(),
                     [&](const Block& b) { return b.text.find(text) != std::string::npos; });
}

TEST(ExtLegacy, OfficeFilesGiveTheirText) {
  struct Case {
    const char* file;
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {"sample.doc",
       {"Harbour office quarterly report", "Caf\u00e9 owners along the quay",
        "salted herring than in any quarter before."}},
      {"sample.xls", {"Record quarter for herring", "Storm damage at the pier"}},
      {"sample.ppt", {"Lighthouse maintenance plan", "Replace the lantern glass before winter"}},
  };
  for (const auto& c : cases) {
    // Other systems run this without textutil: the byte scan answers.
#ifndef __APPLE__
    Doc doc = extract(test::source_dir() / "tests/fixtures/web" / c.file);
    EXPECT_EQ(doc.notice, LEGACY_NOTICE) << c.file;
    for (const auto& w : c.wanted) EXPECT_TRUE(has_block(doc, w)) << c.file << ": " << w;
    for (const auto& b : doc.blocks) EXPECT_EQ(b.html, "<p>" + esc(b.text) + "</p>");
#endif
  }
}

TEST(ExtLegacy, EmptyAndMissingFiles) {
  TempDir dir;
  write_file(dir / "empty.xls", "");
  Doc doc = extract(dir / "empty.xls");
  EXPECT_TRUE(doc.blocks.empty());
  EXPECT_EQ(doc.notice, LEGACY_NOTICE);
  EXPECT_THROW(extract(dir / "absent.ppt"), Error);
}

TEST(Textutil, CommandLine) {
  EXPECT_EQ(
      _textutil_argv("/usr/bin/textutil", "/d/a b.doc"),
      (std::vector<std::string>{"/usr/bin/textutil", "-convert", "txt", "-stdout", "/d/a b.doc"}));
  const std::pair<const char*, bool> names[] = {
      {"a.doc", true},  {"B.DOC", true},   {"c.Wpd", true}, {"d.xls", false},
      {"e.ppt", false}, {"f.docx", false}, {"doc", false}};
  for (const auto& [name, wants] : names) EXPECT_EQ(_textutil_wants(name), wants) << name;
}

#ifndef _WIN32
TEST(Textutil, RunsTheProgram) {
  // Stand-ins for textutil at the process seam: the real one exists only on macOS.
  struct Case {
    const char* name;
    std::string script;
    std::optional<Lines> lines;
  };
  const Case cases[] = {
      {"arguments", "printf '%s\\n\\n' \"$@\"", Lines{"-convert", "txt", "-stdout", "IN"}},
      {"invalid utf-8", "printf 'caf\\351\\n'", Lines{"caf\ufffd"}},
      {"stderr alone", "echo noise >&2; echo text", Lines{"text"}},
      {"exit status", "echo text; exit 3", std::nullopt},
      {"blank output", "printf ' \\n\\t\\n'", std::nullopt},
      {"time limit", "sleep 5; echo late", std::nullopt},
      {"reads no input", "cat; echo done", Lines{"done"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path program = dir / "textutil";
    write_file(program, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    auto doc = _textutil_doc(program, "IN", 1);
    ASSERT_EQ(doc.has_value(), c.lines.has_value()) << c.name;
    if (!doc) continue;
    EXPECT_EQ(texts(*doc), *c.lines) << c.name;
    EXPECT_FALSE(doc->notice) << c.name;
  }
  EXPECT_FALSE(_textutil_doc(dir / "absent", "IN", 1));
}
#endif

}  // namespace
}  // namespace qlm
