/*
 * Builds small archives and XML strings, feeds them to the ZIP and XML readers, and checks both
 * the values returned and the kind of error thrown. Archives are written to a temporary folder and
 * then opened by path; two tests first patch the raw bytes, so that the checksum or the recorded
 * sizes no longer agree with the data. The XML tests hand their text straight to the parser.
 * Limits are tested on both sides, so an off-by-one in a bound shows up.
 */
#include "extract/zip.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include "extract/xml_nodes.h"
#include "test_support.h"
#include "util/error.h"
#include "zip_fixture.h"

namespace qlm {
namespace {

using test::make_zip;
using test::TempDir;
using test::write_file;

// Gives an empty string when nothing is thrown, so comparing with a kind also fails for a call
// that wrongly succeeds. Exceptions of other types pass through to the test.
std::string _kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.kind();
  }
  return "";
}

// The first file begins with a local header signature, so those four bytes alone must not pass for
// an archive. A path that cannot be opened is a different kind of error from bad content.
TEST(Zip, OpeningSomethingElseFails) {
  TempDir d;
  write_file(d / "a.docx", "PK\x03\x04 this is not really a zip");
  write_file(d / "empty.docx", "");
  EXPECT_EQ(_kind_of([&] { Zip z(d / "a.docx"); }), "BadZipFile");
  EXPECT_EQ(_kind_of([&] { Zip z(d / "empty.docx"); }), "BadZipFile");
  EXPECT_EQ(_kind_of([&] { Zip z(d / "missing.docx"); }), "OSError");
}

TEST(Zip, XmlIsAbsentForMissingOrMalformedMembers) {
  TempDir d;
  make_zip(d / "a.zip", {{"good.xml", "<a xmlns='urn:x'><b>hi</b></a>"},
                         {"bad.xml", "<a><b></a>"},
                         {"empty.xml", ""}});
  Zip z(d / "a.zip");
  EXPECT_TRUE(z.has("good.xml"));
  // Member names are matched by exact letter case.
  EXPECT_FALSE(z.has("Good.xml"));
  EXPECT_EQ(z.names(), (std::vector<std::string>{"good.xml", "bad.xml", "empty.xml"}));
  XmlDocPtr good = _xml(z, "good.xml");
  // Stops the test here on null, since the lines below dereference the document.
  ASSERT_TRUE(good);
  xmlNode* root = xmlDocGetRootElement(good.get());
  EXPECT_TRUE(is_el(root, "urn:x", "a"));
  EXPECT_EQ(own_text(child_el(root, "urn:x", "b")), "hi");
  EXPECT_FALSE(_xml(z, "bad.xml"));
  EXPECT_FALSE(_xml(z, "empty.xml"));
  EXPECT_FALSE(_xml(z, "nope.xml"));
}

TEST(Zip, DamagedMemberIsAnError) {
  TempDir d;
  std::string body = "<a>" + std::string(200, 'q') + "</a>";
  make_zip(d / "a.zip", {{"x.xml", body, 0, true}});
  std::string bytes = test::read_file(d / "a.zip");
  // The changed byte lies inside the run of 200 letters, so the XML stays well formed and only the
  // checksum can reveal the damage. The search works because the body lies uncompressed in the
  // archive.
  size_t at = bytes.find(std::string(200, 'q'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 50] = 'r';  // the stored CRC no longer matches
  write_file(d / "a.zip", bytes);
  Zip z(d / "a.zip");
  EXPECT_EQ(_kind_of([&] { _xml(z, "x.xml"); }), "BadZipFile");
}

// Rewrites every uncompressed size recorded in the archive (local and central headers) to 10.
std::string _lie_about_sizes(std::string b) {
  // The length 4 is needed: without it the string would end at the first zero byte. The four bytes
  // are 10 in little-endian order.
  auto put = [&](size_t at) { b.replace(at, 4, std::string("\x0a\0\0\0", 4)); };
  // The uncompressed size is 22 bytes into a local header and 24 bytes into a central one.
  for (size_t p = 0; (p = b.find("PK\x03\x04", p)) != std::string::npos; p += 4) put(p + 22);
  for (size_t p = 0; (p = b.find("PK\x01\x02", p)) != std::string::npos; p += 4) put(p + 24);
  return b;
}

TEST(Zip, InflatedBytesAreBounded) {
  TempDir d;
  // 300 MiB of one byte deflate to a few hundred kilobytes.
  make_zip(d / "bomb.zip", {{"big.xml", "a", 300ull << 20}, {"small.xml", "<a>ok</a>"}});
  Zip z(d / "bomb.zip");
  // 300 MiB passes the default limit of 256 MiB, and that must throw rather than give the null of
  // a malformed member.
  EXPECT_EQ(_kind_of([&] { _xml(z, "big.xml"); }), "BadZipFile");
  // The member is 9 bytes long: a limit of 5 throws, while a limit of exactly 9 still returns it
  // all.
  EXPECT_EQ(_kind_of([&] { z.read("small.xml", 5); }), "BadZipFile");
  EXPECT_EQ(z.read("small.xml", 9).value(), "<a>ok</a>");

  // Headers that understate the size do not help: the inflated bytes are counted.
  make_zip(d / "lie.zip", {{"m.xml", "b", 100000}});
  write_file(d / "lie.zip", _lie_about_sizes(test::read_file(d / "lie.zip")));
  Zip lie(d / "lie.zip");
  // The recorded size of 10 is under the limit of 1000, so only counting the 100000 bytes as they
  // inflate can catch this.
  EXPECT_EQ(_kind_of([&] { lie.read("m.xml", 1000); }), "BadZipFile");
}

TEST(Zip, TreesAreBoundedInNodes) {
  std::string dense = "<a>";
  for (int i = 0; i < 600; ++i) dense += "<b c='1'/>";  // 1 + 600 * 2 nodes
  dense += "</a>";
  // The root, 600 elements and 600 attributes make 1201 nodes, so this limit just fits and one
  // less throws.
  EXPECT_TRUE(parse_xml(dense, 1201));
  try {
    parse_xml(dense, 1200);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
  }
  // Text pieces count as well.
  EXPECT_THROW(parse_xml("<a>x<b/>y<b/>z</a>", 5), Error);
  EXPECT_TRUE(parse_xml("<a>x<b/>y<b/>z</a>", 6));
}

TEST(Zip, ExternalEntitiesAndDtdsAreNeverLoaded) {
  TempDir d;
  write_file(d / "secret.txt", "SECRET-CONTENT");
  std::string url = "file://" + (d / "secret.txt").string();
  // One document for each way in: a general entity, an external DTD subset, a parameter entity and
  // an XInclude.
  const std::string docs[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM '" + url + "'>]><a>&x;</a>",
      "<!DOCTYPE a SYSTEM '" + url + "'><a>t</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM '" + url + "'> %p;]><a>t</a>",
      "<a xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='" + url +
          "' parse='text'/></a>",
  };
  for (const auto& text : docs) {
    XmlDocPtr doc = parse_xml(text);
    if (!doc) continue;  // refusing the document outright is fine too
    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &dump, &size);
    std::string out(reinterpret_cast<char*>(dump), size);
    xmlFree(dump);
    // The dump may still hold the URL with its lower-case file name; the upper-case search matches
    // only the file's content.
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << text;
  }
}

TEST(Zip, NestedInternalEntitiesDoNotMultiplyWork) {
  std::string dtd = "<!DOCTYPE a [<!ENTITY e0 'aaaaaaaaaa'>";
  // Each level refers ten times to the one before, so e9 would expand to 10^11 letters: 10 in e0,
  // 100 in e1, and so on up.
  for (int i = 1; i < 10; ++i) {
    std::string ref = "&e" + std::to_string(i - 1) + ";";
    std::string val;
    for (int k = 0; k < 10; ++k) val += ref;
    dtd += "<!ENTITY e" + std::to_string(i) + " '" + val + "'>";
  }
  XmlDocPtr doc = parse_xml(dtd + "]><a><t>&e9;</t></a>");
  if (!doc) return;  // the parser's own amplification guard refused it
  std::size_t count = 0;
  walk_elements(xmlDocGetRootElement(doc.get()), [&](xmlNode* n) {
    count += own_text(n).size();
    return true;
  });
  EXPECT_LT(count, 1000u);
}

// The default namespace on the wrapper also covers the Relationship elements placed in it.
std::string _rels_xml(const std::string& body) {
  return "<?xml version='1.0'?><Relationships "
         "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>" +
         body + "</Relationships>";
}

TEST(Zip, RelationshipTargetsResolveAgainstThePartFolder) {
  TempDir d;
  make_zip(d / "a.zip",
           {{"word/_rels/document.xml.rels",
             _rels_xml("<Relationship Id='r1' Target='media/image1.png'/>"
                       "<Relationship Id='r2' Target='/word/media/x.png'/>"
                       "<Relationship Id='r3' Target='./a/./b//c.xml'/>"
                       "<Relationship Id='r4' Target='http://example.com/' TargetMode='External'/>"
                       "<Relationship Id='r5' Target='../../../up.xml'/>"
                       "<Relationship Id='r6'/>"
                       "<Relationship Id='r1' Target='media/image2.png'/>"
                       "<Relationship Id='r7' Target='///abs/../x.xml'/>")},
            {"ppt/slides/_rels/slide2.xml.rels",
             _rels_xml("<Relationship Id='n' Target='../media/x.png'/>")},
            {"_rels/top.xml.rels", _rels_xml("<Relationship Id='t' Target='sub/../y.xml'/>")}});
  Zip z(d / "a.zip");
  // The external r4 is left out. For r5 the first ".." uses up "word" and the other two remain; r6
  // has no target and gives the folder itself. In r7 the leading slashes go but the ".." stays,
  // unlike in relative targets.
  std::map<std::string, std::string> want = {{"r1", "word/media/image2.png"},
                                             {"r2", "word/media/x.png"},
                                             {"r3", "word/a/b/c.xml"},
                                             {"r5", "../../up.xml"},
                                             {"r6", "word"},
                                             {"r7", "abs/../x.xml"}};
  EXPECT_EQ(_rels(z, "word/document.xml"), want);
  auto list = _rels_list(z, "word/document.xml");
  // Eight relationships, less the external one and the repeated r1, which keeps first place with
  // its later target.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"r1", "word/media/image2.png"}));
  EXPECT_EQ(_rels(z, "ppt/slides/slide2.xml").at("n"), "ppt/media/x.png");
  // A part at the top level has an empty folder, so no leading slash may appear.
  EXPECT_EQ(_rels(z, "top.xml").at("t"), "y.xml");
  EXPECT_TRUE(_rels(z, "word/other.xml").empty());
}

}  // namespace
}  // namespace qlm
