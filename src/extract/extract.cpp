/*
 * Chooses a reader by the extension of one path, runs it on the file at another and holds the
 * resulting Doc to the text budget before handing it back. The two public functions differ only in
 * whether those paths are the same.
 */
#include "extract/extract.h"

#include "extract/formats.h"
#include "extract/readers.h"
#include "extract/text_budget.h"

namespace qlm {

namespace {

// `name` picks the reader and goes along to the csv and legacy readers; the bytes are read from
// `path`.
Doc _dispatch(const fs::path& name, const fs::path& path, const Options& options,
              const PartUrl& part_url) {
  const Format* f = format_of(file_ext(name));
  // An extension without a row gives null, so archive.tar.gz ("gz") falls to the plain-text
  // reader.
  switch (f ? f->reader : FormatReader::text) {
    case FormatReader::image:
      return ext_image(path, options);
    case FormatReader::paged:
      return ext_paged(path, options);
    case FormatReader::docx:
      return ext_docx(path, part_url);
    case FormatReader::xlsx:
      return ext_xlsx(path);
    case FormatReader::pptx:
      return ext_pptx(path);
    case FormatReader::odf:
      return ext_odf(path);
    case FormatReader::rtf:
      return ext_rtf(path);
    case FormatReader::html:
      return ext_html(path);
    case FormatReader::eml:
      return ext_eml(path);
    case FormatReader::csv:
      return ext_csv(path, name);
    case FormatReader::legacy:
      return ext_legacy(path, name);
    case FormatReader::text:
      break;
  }
  return ext_text(path);
}

}  // namespace

Doc extract(const fs::path& path, const Options& options, const PartUrl& part_url) {
  Doc doc = _dispatch(path, path, options, part_url);
  bound_text(doc);
  return doc;
}

Doc extract_from(const fs::path& path, const fs::path& read_from, const Options& options,
                 const PartUrl& part_url) {
  Doc doc = _dispatch(path, read_from, options, part_url);
  bound_text(doc);
  return doc;
}

}  // namespace qlm
