// The sheet block builder every table reader feeds: a heading per sheet and a lettered grid in
// blocks of ROWS_PER_BLOCK rows, built within the document's text budget.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "extract/doc.h"
#include "extract/text_budget.h"

namespace qlm {

constexpr int ROWS_PER_BLOCK = 60;
constexpr int MAX_COLS = 200;  // columns shown per sheet; values further right are not shown

// Cells are keyed by zero-based column. Only columns 0 to MAX_COLS - 1 are shown; a cell further
// right (or left) is never shown, but its presence still makes the row count and widens the
// grid, so readers may keep it under one key with an empty value.
struct SheetRow {
  long long num = 0;                 // row number as shown
  std::map<int, std::string> cells;  // column -> text (non-empty in the shown columns)
};

struct Sheet {
  std::string name;
  std::vector<SheetRow> rows;
};

// The blocks of the sheets in order; sheets without a row holding cells give none. The text of
// a block is its rows joined with line feeds, each row its shown cells joined with tabs. The
// text goes through `budget` as it is built: the value, tab or line feed that reaches the limit is
// the last piece (a value cut to what fits, in the text and in the HTML, whose row and table are
// then closed), and no further cell, row, block or sheet follows.
std::vector<Block> _sheet_blocks(const std::vector<Sheet>& sheets, TextBudget& budget);
std::string _col_letters(int index);
// A number as a workbook stores it, with long decimal fractions shortened: a value matching
// "-?\d+\.\d{6,}" as a whole becomes its %.6g form ("3.14159265" gives "3.14159"); any other
// text comes back unchanged.
std::string _stored_number(const std::string& v);
int _col_index(const std::string& ref);

}  // namespace qlm
