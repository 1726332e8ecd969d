// Pieces of the PowerPoint (PPTX) reader, exposed for tests; ext_pptx is declared in extract.h.
#pragma once
#include <libxml/tree.h>

#include <climits>
#include <string>
#include <vector>

#include "extract/doc.h"

namespace qlm {

// The non-blank DrawingML paragraphs of a slide or notes part, in document order, untrimmed;
// each line break inside a paragraph is a line feed. Reading stops after the paragraph with which
// the paragraphs read reach `max_chars` characters.
std::vector<std::string> _ppt_paras(const xmlNode* root, long long max_chars = LLONG_MAX);

// The block of one slide: text is the paragraphs then the notes, one per line; html is the slide
// form (number, first paragraph as a heading, the rest as paragraphs, notes when there are any).
// OpenDocument presentation and drawing pages use it too, without notes.
Block _slide_block(int number, const std::vector<std::string>& paras,
                   const std::vector<std::string>& notes);

}  // namespace qlm
