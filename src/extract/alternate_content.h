// Markup compatibility in Office Open XML parts: of each mc:AlternateContent the readers read one
// branch. Word and PowerPoint store a text box or shape twice, as an mc:Choice for programs that
// know its newer markup and as an mc:Fallback for the others, so reading both doubles its text.
#pragma once
#include <libxml/tree.h>

#include <string>

#include "extract/zip.h"

namespace qlm {

inline constexpr const char* NS_MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// Reduces every mc:AlternateContent below `root` to one branch, as a consumer of the markup
// compatibility rules does: the first mc:Choice whose Requires prefixes all name namespaces the
// readers understand (Word shapes, groups and canvases, whose text boxes hold ordinary
// paragraphs, and the drawing and PowerPoint 2010 extensions), else the first mc:Fallback, else
// nothing. The other branches are removed from the tree; the kept one stays inside its
// mc:AlternateContent, where walks that enter every element find it. Alternates nested in the
// kept branch are reduced the same way. Iterative; throws nothing.
void keep_one_branch(xmlNode* root);

// The member parsed as _xml does (zip.h, with its errors), with keep_one_branch applied.
XmlDocPtr _ooxml(const Zip& zip, const std::string& member);

}  // namespace qlm
