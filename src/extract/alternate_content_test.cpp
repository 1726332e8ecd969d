/*
 * Feeds small XML fragments through keep_one_branch and compares the text that survives with the
 * text expected. Each case supplies only a body. reduced_text wraps it in a root element, parses
 * it, reduces the tree in place and joins the remaining t elements, so one string shows both which
 * branch was kept and that the others are gone.
 */
#include "extract/alternate_content.h"

#include <gtest/gtest.h>

#include "extract/xml_nodes.h"
#include "extract/zip.h"

namespace qlm {
namespace {

// The text of every element named t, in document order, after the reduction.
std::string reduced_text(const std::string& body) {
  // The root binds w16se although the readers do not understand it, so a Choice requiring it is
  // refused for its namespace. The prefix zz is left unbound on purpose, for the case that needs
  // one.
  const std::string xml =
      "<root xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'"
      " xmlns:wps='http://schemas.microsoft.com/office/word/2010/wordprocessingShape'"
      " xmlns:a14='http://schemas.microsoft.com/office/drawing/2010/main'"
      " xmlns:w16se='http://schemas.microsoft.com/office/word/2015/wordml/symex'>" +
      body + "</root>";
  // The root node belongs to this document, which must therefore outlive the walk below.
  XmlDocPtr doc = parse_xml(xml);
  // No case expects this marker, so a typing error in a body fails its case instead of passing as
  // empty text.
  if (!doc) return "(malformed)";
  xmlNode* root = xmlDocGetRootElement(doc.get());
  keep_one_branch(root);
  std::string out;
  each_el(root, nullptr, "t", [&](xmlNode* t) { out += own_text(t); });
  return out;
}

TEST(AlternateContent, OneBranchIsKept) {
  struct Case {
    const char* name;
    std::string body, text;
  };
  // Branches carry different text, so the result names the one taken: in the third case w16se
  // rules out "a", the stray blanks around a14 and wps do no harm, and "b" wins before the
  // fallback "c".
  const Case CASES[] = {
      {"understood choice",
       "<mc:AlternateContent><mc:Choice Requires='wps'><t>box</t></mc:Choice>"
       "<mc:Fallback><t>vml box</t></mc:Fallback></mc:AlternateContent><t>.</t>",
       "box."},
      {"unknown choice: the fallback (an emoji written as a symbol element)",
       "<mc:AlternateContent><mc:Choice Requires='w16se'><w16se:symEx/></mc:Choice>"
       "<mc:Fallback><t>:)</t></mc:Fallback></mc:AlternateContent>",
       ":)"},
      {"every required prefix must be understood",
       "<mc:AlternateContent><mc:Choice Requires='wps w16se'><t>a</t></mc:Choice>"
       "<mc:Choice Requires=' a14  wps '><t>b</t></mc:Choice>"
       "<mc:Fallback><t>c</t></mc:Fallback></mc:AlternateContent>",
       "b"},
      {"unbound prefix, empty or missing Requires",
       "<mc:AlternateContent><mc:Choice Requires='zz'><t>a</t></mc:Choice>"
       "<mc:Choice Requires=''><t>b</t></mc:Choice><mc:Choice><t>c</t></mc:Choice>"
       "<mc:Fallback><t>d</t></mc:Fallback><mc:Fallback><t>e</t></mc:Fallback>"
       "</mc:AlternateContent>",
       "d"},
      {"nothing to take",
       "<mc:AlternateContent><mc:Choice Requires='w16se'><t>a</t></mc:Choice>"
       "<t>loose</t></mc:AlternateContent><t>z</t>",
       "z"},
      {"nested alternates, in the kept branch and in a dropped one",
       "<mc:AlternateContent><mc:Choice Requires='wps'><t>1</t><mc:AlternateContent>"
       "<mc:Choice Requires='a14'><t>2</t></mc:Choice><mc:Fallback><t>3</t></mc:Fallback>"
       "</mc:AlternateContent></mc:Choice><mc:Fallback><t>4</t><mc:AlternateContent>"
       "<mc:Fallback><t>5</t></mc:Fallback></mc:AlternateContent></mc:Fallback>"
       "</mc:AlternateContent>",
       "12"},
  };
  for (const auto& c : CASES) EXPECT_EQ(reduced_text(c.body), c.text) << c.name;
}

}  // namespace
}  // namespace qlm
