#include <gtest/gtest.h>

#include <thread>

#include "extract/doc.h"
#include "extract/extract.h"
#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

fs::path fixture(const std::string& name) {
  return test::source_dir() / "tests/fixtures/web" / name;
}

std::vector<std::string> texts(const Doc& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc.blocks) out.push_back(b.text);
  return out;
}

using Lines = std::vector<std::string>;

TEST(ExtEml, PlainMessageWithAttachment) {
  Doc doc = extract(fixture("plain_attachment.eml"));
  EXPECT_EQ(doc.kind, "flow");
  EXPECT_FALSE(doc.notice);
  // To is present but empty: no block. The folded encoded-word subject is one line.
  EXPECT_EQ(texts(doc),
            (Lines{"Subject: Quarterly caf\u00e9 figures for the northern region and the harbour "
                   "office, final",
                   "From: Zo\u00eb Lindqvist <zoe@example.org>",
                   "Date: Tue, 05 Mar 2024 09:30:00 +0000", "Attachments: report.pdf", "",
                   "Hello team,", "the figures are attached: 12 < 15 & rising.", "Zo\u00eb"}));
  EXPECT_EQ(doc.blocks[1].html,
            "<p class=\"mailhead\"><b>From:</b> Zo\u00eb Lindqvist &lt;zoe@example.org&gt;</p>");
  EXPECT_EQ(doc.blocks[3].html, "<p class=\"mailhead\"><b>Attachments:</b> report.pdf</p>");
  EXPECT_EQ(doc.blocks[4].html, "<hr>");
  EXPECT_EQ(doc.blocks[6].html, "<p>the figures are attached: 12 &lt; 15 &amp; rising.</p>");
}

TEST(ExtEml, BodyChoiceAndAttachmentLists) {
  struct Case {
    const char* file;
    Lines lines;
  };
  const Case cases[] = {
      // The text version wins; an alternative message has no attachments.
      {"alternative.eml",
       {"Subject: Both versions", "From: a@example.org",
        "To: b@example.org, C\u00e9 <c@example.org>", "Cc: d@example.org",
        "Date: Tue, 05 Mar 2024 09:30:00 +0000", "", "Plain version wins."}},
      // HTML only, base64 in ISO-8859-1: the page's text.
      {"html_only.eml",
       {"Subject: HTML only", "Date: Tue, 05 Mar 2024 09:30:00 +0000", "", "Menu",
        "Cr\u00e8me br\u00fbl\u00e9e & tea", "a b"}},
      // Web archive: the root named by start is read; parts with file names (RFC 2231 or the
      // Content-Type name) are listed, the nameless style sheet is not.
      {"page.mht",
       {"Subject: Saved page", "From: <Saved by a browser>",
        "Date: Tue, 05 Mar 2024 09:30:00 +0000", "Attachments: Bild \u00fc.png, dot.gif", "",
        "Saved heading", "Saved text.", " Picture"}},
      // An attached text and an attached message are not the body; both are listed.
      {"nested.eml",
       {"Subject: Weitergeleitet: Gr\u00fc\u00dfe", "From: y@example.org",
        "Date: Tue, 05 Mar 2024 09:30:00 +0000", "Attachments: notes.txt, fwd.eml", "",
        "Outer body line."}},
      // A charset nobody knows: no body, never an error.
      {"unknown_charset.eml",
       {"Subject: Strange charset", "Date: Tue, 05 Mar 2024 09:30:00 +0000", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(extract(fixture(c.file))), c.lines) << c.file;
}

TEST(ExtEml, DamagedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"empty", "", {""}},
      // Not a header block at all: the text is read as a body without a charset.
      {"no headers", "just words\nmore words \xe9\n", {"", "just words", "more words \ufffd"}},
      // 8-bit body without a charset is ASCII; a Content-Type without a slash is text/plain.
      {"bad type",
       "Subject: s\r\nContent-Type: garbage\r\nContent-Transfer-Encoding: "
       "8bit\r\n\r\ncaf\xc3\xa9\r\n",
       {"Subject: s", "", "caf\ufffd\ufffd\r"}},
      // A multipart that never closes, broken base64, an unknown encoded-word charset (white space
      // between adjacent encoded words is dropped) and an RFC 2231 name in two pieces.
      {"open multipart",
       "Subject: =?x-unknown?q?abc?= =?utf-8?b?Q2Fmw6k=?=\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
       "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
       "SGVs!!bG8=\n--b\nContent-Type: application/zip; name*0=\"long\"; name*1=\".zip\"\n\nPK",
       {"Subject: abcCaf\u00e9", "Attachments: long.zip", "", "Hello"}},
      // The only text part is an attachment: no body.
      {"attachment only",
       "Subject: a\nContent-Type: text/plain\nContent-Disposition: ATTACHMENT; filename=a.txt\n\n"
       "secret\n",
       {"Subject: a", ""}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "m.eml", c.bytes);
    EXPECT_EQ(texts(extract(dir / "m.eml")), c.lines) << c.name;
  }
}

TEST(ExtEml, ConcurrentCallsAndMissingFile) {
  std::vector<std::thread> threads;
  std::vector<size_t> counts(4);
  for (size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&, i] { counts[i] = extract(fixture("page.mht")).blocks.size(); });
  for (auto& t : threads) t.join();
  for (size_t n : counts) EXPECT_EQ(n, 8u);

  TempDir dir;
  EXPECT_THROW(extract(dir / "absent.eml"), Error);
}

}  // namespace
}  // namespace qlm
