/*
 * Turns sheets of sparse cells into blocks that hold the same grid twice, as tab-separated text
 * and as an HTML table, and converts between column numbers and letters. For each sheet the
 * builder first picks the rows that have cells and finds the width, then writes them in runs of
 * ROWS_PER_BLOCK. The text budget is shared by all sheets, and every piece of text passes through
 * it before it reaches either form, so both end at the same character.
 */
#include "extract/sheet_blocks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "extract/doc.h"
#include "util/html_entities.h"

namespace qlm {
namespace {

// "-?\d+\.\d{6,}" as a whole.
bool _long_fraction(const std::string& v) {
  // The index moves past an optional minus, the integer digits and the fraction in turn; an empty
  // string fails at the check for integer digits.
  size_t i = v.size() && v[0] == '-' ? 1 : 0;
  size_t d = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == d || i >= v.size() || v[i] != '.') return false;
  size_t f = ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  // Anything left after the fraction refuses the match, so "1.234567E-5" keeps its stored form.
  return i == v.size() && i - f >= 6;
}

}  // namespace

std::string _stored_number(const std::string& v) {
  if (!_long_fraction(v)) return v;
  char buf[64];
  // The six digits are significant digits, not decimals: "0.30000000000000004" becomes "0.3".
  std::snprintf(buf, sizeof buf, "%.6g", std::strtod(v.c_str(), nullptr));
  return buf;
}

std::string _col_letters(int index) {
  std::string out;
  // Letters count from 1 with no zero digit, hence the n - 1 in each step. Index 701 starts as
  // 702, gives Z and leaves 26, which gives Z again: "ZZ". Index -1 gives an empty string.
  long long n = static_cast<long long>(index) + 1;
  while (n > 0) {
    long long r = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return out;
}

int _col_index(const std::string& ref) {
  // Saturates instead of overflowing: no sheet is that wide, and the builder shows 200 columns.
  constexpr long long CAP = 1LL << 30;
  long long n = 0;
  // Reading stops at the first character that is no letter: "AA10" gives 1, then 27, and returns
  // 26. Without leading letters the result is -1.
  for (char c : ref) {
    int pos;
    if (c >= 'A' && c <= 'Z')
      pos = c - 'A' + 1;
    else if (c >= 'a' && c <= 'z')
      pos = c - 'a' + 1;
    else
      break;
    n = std::min(CAP, n * 26 + pos);
  }
  return static_cast<int>(n - 1);
}

std::vector<Block> _sheet_blocks(const std::vector<Sheet>& sheets, TextBudget& budget) {
  std::vector<Block> blocks;
  for (const Sheet& sheet : sheets) {
    if (budget.spent()) break;
    // Pointers into the caller's sheets, which avoids copying the cells.
    std::vector<const SheetRow*> rows;
    int cols = 0;
    for (const SheetRow& r : sheet.rows) {
      if (r.cells.empty()) continue;
      rows.push_back(&r);
      // The map is ordered, so its last key is the rightmost cell.
      cols = std::max(cols, std::min(MAX_COLS, r.cells.rbegin()->first + 1));
    }
    if (rows.empty()) continue;

    std::string header = "<tr><th></th>";
    for (int c = 0; c < cols; ++c) header += "<th>" + _col_letters(c) + "</th>";
    header += "</tr>";

    for (size_t start = 0; start < rows.size() && !budget.spent(); start += ROWS_PER_BLOCK) {
      size_t end = std::min(rows.size(), start + ROWS_PER_BLOCK);
      std::string text, html;
      // Appends what fits of a piece to the text and gives that part.
      auto put = [&](std::string_view piece) {
        // The returned view is the cut piece, which lets the HTML show exactly what the text
        // received.
        piece = piece.substr(0, budget.take(piece));
        text += piece;
        return piece;
      };
      if (start == 0) html = "<h3 class=\"sect\">Sheet: " + esc(sheet.name) + "</h3>";
      html += "<table class=\"grid sheet\">";
      if (start == 0) html += header;
      for (size_t i = start; i < end && !budget.spent(); ++i) {
        const SheetRow& row = *rows[i];
        if (i > start) {
          put("\n");
          // Leaving before the row is opened keeps an empty row out of the HTML when the line feed
          // was the last piece.
          if (budget.spent()) break;
        }
        html += "<tr><th>" + std::to_string(row.num) + "</th>";
        auto it = row.cells.begin();
        // Columns and cells advance together, so one pass over the ordered map serves the row;
        // keys below zero are stepped over.
        for (int c = 0; c < cols; ++c) {
          while (it != row.cells.end() && it->first < c) ++it;
          const std::string* v = (it != row.cells.end() && it->first == c) ? &it->second : nullptr;
          if (c > 0) {
            put("\t");
            if (budget.spent()) break;
          }
          // Escaping comes after the cut, so an entity such as &lt; is never split and does not
          // count against the budget.
          html += "<td>" + (v ? esc(put(*v)) : std::string()) + "</td>";
          if (budget.spent()) break;
        }
        html += "</tr>";
      }
      html += "</table>";
      blocks.push_back({std::move(text), std::move(html)});
    }
  }
  return blocks;
}

}  // namespace qlm
