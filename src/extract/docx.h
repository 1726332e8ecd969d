// Pieces of the Word (DOCX) reader, exposed for tests: a paragraph's events, and the blocks of one
// paragraph and one table. ext_docx (extract.h) puts them together.
#pragma once
#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

#include "extract/doc.h"

namespace qlm {

// One event of a paragraph, in document order.
struct DocxEvent {
  enum Kind { TEXT, BREAK, FORMAT, IMAGE, RUN_START } kind;
  std::string value;                  // TEXT: the text; IMAGE: the picture's URL
  bool bold = false, italic = false;  // FORMAT only
};

struct DocxRuns {
  std::string text;  // the paragraph's plain text (tabs and line feeds included)
  std::vector<DocxEvent> events;
};

using RelMap = std::map<std::string, std::string>;

// The notice of a document whose main part is there but is not well-formed XML.
extern const char* const DAMAGED_BODY;

// Events of every element inside the paragraph `p`, at any depth. Pictures only with part_url.
DocxRuns _docx_runs(const xmlNode* p, const RelMap& rels, const PartUrl& part_url);

// The block of one paragraph: its text, and HTML as a heading, list item or plain paragraph.
Block _docx_para(const xmlNode* p, const RelMap& rels, const PartUrl& part_url);

// The block of one table: one text line per cell; rows of nested tables follow their holder.
Block _docx_table(const xmlNode* tbl, const RelMap& rels, const PartUrl& part_url);

}  // namespace qlm
