/*
 * Exercises the path and content-type functions. The first test lays out a small tree with files
 * inside the static folder, beside it and in a similarly named sibling, then runs request paths
 * against it; the second compares file names with the header value expected for them.
 */
#include "server/static_files.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

TEST(StaticFiles, PathsStayInsideTheFolder) {
  TempDir tmp;
  fs::path root = tmp / "static";
  write_file(root / "index.html", "<p>hi");
  write_file(root / "a" / "app.js", "x");
  write_file(root / "my%20page.html", "literal");
  // The sibling's name begins with the root's own name, so a check by text prefix would wrongly
  // accept it.
  write_file(tmp / "static2" / "x.html", "sibling");
  write_file(tmp / "secret.txt", "outside");
  fs::create_directories(root / "folder");

  struct Case {
    const char* path;
    const char* file;  // relative to the static folder; "" = not served
  };
  // Only the normalised result is judged, so "/../static/index.html" may leave the folder and come
  // back. The "%2e%2e" and "%2f" rows give nothing because escapes are not decoded and no file has
  // such a name.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/a/../index.html", "index.html"},
      {"/./a/./app.js", "a/app.js"},
      {"//a//app.js", "a/app.js"},
      {"/my%20page.html", "my%20page.html"},
      {"/my page.html", ""},
      {"/../secret.txt", ""},
      {"/a/../../secret.txt", ""},
      {"/../static2/x.html", ""},
      {"/../static/index.html", "index.html"},
      {"/%2e%2e/secret.txt", ""},
      {"/..%2fsecret.txt", ""},
      {"/folder", ""},
      {"/a", ""},
      {"/missing.html", ""},
      {"/..", ""},
  };
  for (const auto& c : cases) {
    auto got = static_target(root, c.path);
    if (*c.file) {
      // ASSERT ends the test here, since the next line dereferences `got`.
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, (root / c.file).lexically_normal()) << c.path;
    } else {
      EXPECT_FALSE(got) << c.path << " -> " << (got ? got->string() : "");
    }
  }
  // The folder given with a trailing separator is the same folder.
  EXPECT_TRUE(static_target(root.string() + "/", "/index.html"));
  // Repeats the sibling case, as the trailing separator must not weaken the comparison of
  // segments.
  EXPECT_FALSE(static_target(root.string() + "/", "/../static2/x.html"));
}

TEST(StaticFiles, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // "mod.MJS" covers the lowering of the extension, and "dir.d/file" a dot that belongs to the
  // folder and not to the file.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.MJS", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"pic.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"noext", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(static_content_type(c.name), c.type) << c.name;
  // Names with folders in front are accepted, and mime_type alone adds no charset.
  EXPECT_EQ(mime_type("word/media/image1.png"), "image/png");
}

}  // namespace
}  // namespace qlm
