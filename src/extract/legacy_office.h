// Readers of the three binary Office formats inside their compound file: Word 97 documents,
// Excel 97 workbooks (BIFF8) and PowerPoint 97 presentations. ext_legacy (legacy.h) chooses
// among them and falls back to the text-run scan when one throws.
//
// Every count, offset and length in these files is treated as a claim: reads are checked against
// the stream, streams are read at most MAX_TEXT bytes, and the text kept is counted against
// MAX_TEXT characters while it is gathered, so work and memory stay near the file's size and the
// text limit whatever the file repeats or claims.
#pragma once
#include "extract/cfb.h"
#include "extract/doc.h"

namespace qlm {

// The notice of a legacy file that cannot be read without its password (no blocks with it).
constexpr const char* ENCRYPTED_NOTICE = "Password protected";

// The text of a Word 97 document as Word shows it: the main text, then footnotes, endnotes and
// text boxes, taken piece by piece (8-bit or UTF-16); field instructions and hidden text left
// out, field results kept; paragraph marks, line, page and column breaks and table cell ends
// start new lines. One block per non-blank line, no notice.
// Throws Error("FormatError", ...) when the streams are not a Word 97 document.
Doc _word97_doc(const CompoundFile& file);

// The sheets of an Excel 97 workbook: shared strings, labels, numbers, booleans, errors and
// formula results of every worksheet, in workbook order, through the sheet block builder.
// Throws Error("FormatError", ...) when the Workbook stream is not BIFF8.
Doc _excel97_doc(const CompoundFile& file);

// One block per slide of a PowerPoint 97 presentation (the slide form of the PPTX reader): the
// slide's text in drawing order, then its notes.
// Throws Error("FormatError", ...) when the streams are not a PowerPoint 97 presentation.
Doc _powerpoint97_doc(const CompoundFile& file);

// A Doc for a file that needs its password: no blocks, ENCRYPTED_NOTICE.
Doc _encrypted_doc();

}  // namespace qlm
