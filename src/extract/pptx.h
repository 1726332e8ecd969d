// Pieces of the PowerPoint (PPTX) reader, exposed for tests; ext_pptx is declared in extract.h.
#pragma once
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace qlm {

// The non-blank DrawingML paragraphs of a slide or notes part, in document order, untrimmed;
// each line break inside a paragraph is a line feed.
std::vector<std::string> _ppt_paras(const xmlNode* root);

}  // namespace qlm
