// Words a person understands for the texts the application reports: extraction errors, notices,
// failed calls. The API keeps its own texts ("{type}: {message}"); the page shows these instead and
// keeps the original in the element's title for whoever needs the exact wording.

// [pattern over the raw text, what to say]; the first match wins. A function gets the match.
const FILE_REASONS = [
  [/password/i, 'It is protected by a password.'],
  [/Extraction crashed/i, 'Reading it made the reader stop; the file may be damaged.'],
  [/BadZipFile|not a zip file|Bad member|Cannot open member|There is no item named/i,
    'It is damaged, or not really the kind of file its name says (its contents could not be unpacked).'],
  [/^(ParseError|XMLSyntaxError)|Malformed sheet|XML part has more than/i, 'Its contents are damaged or in a form that could not be read.'],
  [/^OCR disabled|tesseract not found/i, 'Only its name was indexed: text recognition is off or not installed.'],
  [/^Image too large for OCR/i, 'Only its name was indexed: the image is too large for text recognition.'],
  [/^OCR (output|failed)/i, 'Text recognition did not work on it; only its name was indexed.'],
  [/too large|larger than/i, 'It is larger than the size limit; only its name was indexed.'],
  [/^Binary file/i, 'It holds no readable text; only its name was indexed.'],
  [/^MemoryError/i, 'It needed more memory than could be given to it.'],
  [/timed? ?out|took too long/i, 'Reading it took too long and was stopped.'],
  [/^(FileNotFoundError|OSError).*(No such file|not found|Not a regular file)/i, 'It was not there any more when it was read.'],
  [/^PermissionError|Permission denied/i, 'It could not be opened: permission denied.'],
  [/^RuntimeError|cannot recognize|format error|syntax error|no objects found|invalid key/i,
    'It is damaged, or not really the kind of file its name says.'],
];

// The reason a file has a problem, in words; `raw` is an error or a notice of the index.
export function fileReason(raw) {
  const s = String(raw || '').trim();
  for (const [re, say] of FILE_REASONS) if (re.test(s)) return say;
  return 'It could not be read.';
}

// What a failed call means for the person who asked. `raw` is the API's error text.
export function callError(raw) {
  const s = String(raw || '');
  let m = /^FileNotFoundError: Folder not found: (.*)$/s.exec(s);
  if (m) return `There is no folder at “${m[1]}”. Check the path, or use Choose folder….`;
  if (/^RuntimeError: An indexing run is already in progress/.test(s)) return 'Indexing is already going on; try again when it ends.';
  if (/ocr_lang/.test(s)) {
    m = /(?:installed|available|has|languages?)[^:]*:\s*(.+)$/is.exec(s);
    return `That text-recognition language is not installed.${m ? ` Installed: ${m[1].trim()}.` : ''}`;
  }
  if (/^ValueError: setting /.test(s)) return 'That setting has a value the application cannot use.';
  if (/not running any more|no longer connected/.test(s)) return s;
  if (/^(409|HTTP 409)/.test(s)) return 'A newer search replaced this one.';
  if (/File not found/i.test(s)) return 'The file is no longer where it was indexed (moved, deleted, or its drive is not connected).';
  return 'Something went wrong in the application. Try again; if it keeps happening, restart it.';
}

// A preview that could not be built: the record's error text in words.
export function previewError(raw) {
  const s = String(raw || '');
  if (/^File is no longer in the index/.test(s)) return 'This file is no longer in the index. Search again to see the current files.';
  if (/^File not found/.test(s)) return 'The file is no longer where it was indexed: moved, deleted, or its drive is not connected.';
  return `This file cannot be shown. ${fileReason(s)}`;
}

// A notice shown above a preview ("Password protected", OCR output, ...), in words.
export function noticeText(raw) {
  return fileReason(raw);
}
