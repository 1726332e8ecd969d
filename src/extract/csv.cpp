/*
 * Parses delimited text record by record and guesses the dialect of a sample. CsvReader::next is a
 * state machine over single bytes that stops after one record and leaves pos_ at the start of the
 * next. csv_guess has _fit read the whole sample with that same reader for each pair of delimiter
 * and quote, so guess and parse follow the same rules, and then settles skipinitialspace from the
 * raw bytes.
 */
#include "extract/csv.h"

#include <map>

namespace qlm {

bool CsvReader::next(std::vector<std::string>& fields, size_t max_fields) {
  fields.clear();
  if (pos_ >= s_.size()) return false;
  auto eat_line_end = [&](char c) {
    if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  };
  std::string field;
  auto save = [&] {
    // Fields past the limit are parsed but dropped, so pos_ still ends up at the next record.
    if (fields.size() < max_fields) fields.push_back(std::move(field));
    field.clear();
  };
  char c = s_[pos_];
  if (c == '\n' || c == '\r') {  // a blank line: a record without fields
    ++pos_;
    eat_line_end(c);
    return true;
  }
  enum { START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED } st = START_FIELD;
  while (pos_ < s_.size()) {
    c = s_[pos_++];
    bool eol = c == '\n' || c == '\r';
    switch (st) {
      case START_FIELD:
        if (eol) {
          save();
          eat_line_end(c);
          return true;
        } else if (c == d_.quote) {
          st = IN_QUOTED;
        } else if (c == ' ' && d_.skipinitialspace) {
        } else if (c == d_.delimiter) {
          save();
        } else {
          field += c;
          st = IN_FIELD;
        }
        break;
      case IN_FIELD:
        if (eol) {
          save();
          eat_line_end(c);
          return true;
        } else if (c == d_.delimiter) {
          save();
          st = START_FIELD;
        } else {
          field += c;
        }
        break;
      case IN_QUOTED:
        // With doublequote the next byte decides what this quote was: another quote adds one, a
        // delimiter or line end closes the field, and anything else goes on unquoted, so "ab"cd
        // gives abcd.
        if (c == d_.quote)
          st = d_.doublequote ? QUOTE_IN_QUOTED : IN_FIELD;
        else
          field += c;
        break;
      case QUOTE_IN_QUOTED:
        if (c == d_.quote) {
          field += c;
          st = IN_QUOTED;
        } else if (c == d_.delimiter) {
          ++quoted_;
          save();
          st = START_FIELD;
        } else if (eol) {
          ++quoted_;
          save();
          eat_line_end(c);
          return true;
        } else {  // text after a closing quote is kept
          field += c;
          st = IN_FIELD;
        }
        break;
    }
  }
  // A field closed by the very end of the text counts as cleanly quoted too.
  if (st == QUOTE_IN_QUOTED) ++quoted_;
  save();  // the text ended inside the record (an open quote runs to the end)
  return true;
}

namespace {

struct Fit {
  double share = 0;   // of the non-blank records that have the most common field count
  size_t fields = 0;  // that count
  size_t quoted = 0;  // cleanly quoted fields
};

Fit _fit(std::string_view sample, bool complete, const CsvDialect& d) {
  std::vector<size_t> counts;
  CsvReader r(sample, d);
  std::vector<std::string> fields;
  while (r.next(fields))
    if (!fields.empty()) counts.push_back(fields.size());
  // A possibly cut last record is left out unless it is all there is.
  if (!complete && counts.size() > 1) counts.pop_back();
  if (counts.empty()) return {};
  std::map<size_t, size_t> freq;
  for (size_t n : counts) ++freq[n];
  size_t mode = 0, best = 0;
  // Two counts can tie only at a share of one half or less, which csv_guess turns down.
  for (auto [n, f] : freq)
    if (f >= best) mode = n, best = f;  // ties go to the larger count
  return {static_cast<double>(best) / counts.size(), mode, r.quoted()};
}

}  // namespace

std::optional<CsvDialect> csv_guess(std::string_view sample, bool complete) {
  std::optional<CsvDialect> best;
  Fit best_fit;
  // Earlier candidates win full ties.
  for (char delim : {',', '\t', ';', '|'}) {
    for (char quote : {'"', '\''}) {
      CsvDialect d{delim, quote, true, false};
      Fit f = _fit(sample, complete, d);
      if (f.fields < 2 || f.share <= 0.5) continue;
      if (best &&
          (f.share < best_fit.share || (f.share == best_fit.share && f.quoted <= best_fit.quoted)))
        continue;
      best = d;
      best_fit = f;
    }
  }
  if (!best) return best;
  size_t delims = 0, spaced = 0;
  // Counts raw bytes, those inside quotes included. A delimiter before a line end or at the end of
  // the sample has no blank after it and so keeps the option off.
  for (size_t i = 0; i < sample.size(); ++i) {
    if (sample[i] != best->delimiter) continue;
    ++delims;
    if (i + 1 < sample.size() && sample[i + 1] == ' ') ++spaced;
  }
  best->skipinitialspace = delims > 0 && spaced == delims;
  return best;
}

}  // namespace qlm
