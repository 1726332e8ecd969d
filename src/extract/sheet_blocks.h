// The sheet block builder every table reader feeds: a heading per sheet and a lettered grid in
// blocks of ROWS_PER_BLOCK rows.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "extract/doc.h"

namespace qlm {

constexpr int ROWS_PER_BLOCK = 60;
constexpr int MAX_COLS = 200;  // columns shown per sheet; values further right are not shown

struct SheetRow {
  long long num = 0;                 // row number as shown
  std::map<int, std::string> cells;  // zero-based column index -> non-empty text
};

struct Sheet {
  std::string name;
  std::vector<SheetRow> rows;
};

std::vector<Block> _sheet_blocks(const std::vector<Sheet>& sheets);
std::string _col_letters(int index);
int _col_index(const std::string& ref);

}  // namespace qlm
