// Comma- and tab-separated tables: a small dialect guesser over four delimiters and a lenient
// record parser in the manner of the common CSV readers.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

struct CsvDialect {
  char delimiter = ',';
  char quote = '"';
  bool doublequote = true;        // a doubled quote inside a quoted field stands for one quote
  bool skipinitialspace = false;  // blanks right after a delimiter are skipped
};

// Guesses the dialect from a sample, the delimiter among , ; TAB | and the quote among " and '.
// Each candidate parses the sample; it qualifies when more than half of the non-blank records
// share one field count of two or more. The best has the largest such share, then the most
// cleanly quoted fields, then the earlier delimiter and quote in the lists above. Blanks are
// skipped after delimiters when every delimiter in the sample is followed by one; a doubled quote
// always stands for one. Nothing when no candidate qualifies. `complete` says the sample is the
// whole text (otherwise its last, possibly cut, record is not weighed).
std::optional<CsvDialect> csv_guess(std::string_view sample, bool complete);

// Reads records one at a time. Line ends are LF, CR or CRLF outside quotes; a blank line is a
// record without fields; a quoted field may hold delimiters and line ends; text after a closing
// quote is kept; an unterminated quote runs to the end of the text. Never throws.
class CsvReader {
 public:
  CsvReader(std::string_view text, const CsvDialect& dialect) : s_(text), d_(dialect) {}
  // The next record's fields; false at the end of the text. At most `max_fields` are kept.
  bool next(std::vector<std::string>& fields, size_t max_fields = SIZE_MAX);
  // Fields read so far that were quoted and closed right before a delimiter or line end.
  size_t quoted() const { return quoted_; }

 private:
  std::string_view s_;
  CsvDialect d_;
  size_t pos_ = 0;
  size_t quoted_ = 0;
};

}  // namespace qlm
