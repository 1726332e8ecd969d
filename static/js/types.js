// The eight document types with the names the page shows, in the order of the format table
// (src/extract/formats.cpp). The test extract_formats_test checks the type names and their order
// against that table.
export const TYPES = [
  ['pdf', 'PDF'], ['word', 'Word'], ['sheet', 'Sheets'], ['slides', 'Slides'],
  ['ebook', 'E-books'], ['web', 'Web & mail'], ['image', 'Images'], ['text', 'Text & code'],
];

// The shown name of each type.
export const TYPE_LABEL = Object.fromEntries(TYPES);
