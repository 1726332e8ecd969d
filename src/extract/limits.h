// The bounds every reader keeps: the bytes it reads and the characters of text it yields, the
// lines of a text block and the rows of a table.
#pragma once

namespace qlm {

// Most bytes any reader reads, and most characters of text any document yields (text_budget.h).
constexpr long long MAX_TEXT = 31457280;
constexpr int LINES_PER_BLOCK = 40;
constexpr int MAX_ROWS = 20000;

}  // namespace qlm
