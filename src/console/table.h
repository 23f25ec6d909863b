#ifndef VYRA_CONSOLE_TABLE_H_
#define VYRA_CONSOLE_TABLE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vyra::console {

struct TableRow {
  std::vector<std::string> cells;
  // The whole row in dark grey (colour only).
  bool grey = false;
};

// A table with its header row, boxed with line-drawing characters, each
// column as wide as its widest cell (counted in terminal columns, so UTF-8
// text lines up). Ends with a line feed.
//
// When `max_columns` is not 0 and the table would be wider, the terminal
// would break every line of it apart; each row is then shown as a block of
// "Header: value" lines instead, the blocks apart by an empty line.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<TableRow>& rows,
                        bool colour, std::size_t max_columns = 0);

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_TABLE_H_
