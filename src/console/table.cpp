#include "console/table.h"

#include <algorithm>
#include <cstddef>

#include "console/console.h"
#include "console/text_width.h"

namespace vyra::console {
namespace {

constexpr int kGrey = 90;

// One rule of the box: `left`, then each column's width plus its two blanks
// of padding in `fill`, joined by `middle`, then `right`.
std::string Rule(const std::vector<std::size_t>& widths, std::string_view left,
                 std::string_view middle, std::string_view right) {
  std::string line(left);
  for (std::size_t column = 0; column < widths.size(); ++column) {
    if (column > 0) line += middle;
    for (std::size_t i = 0; i < widths[column] + 2; ++i) line += "─";
  }
  line += right;
  return line;
}

std::string Row(const std::vector<std::size_t>& widths, const std::vector<std::string>& cells) {
  std::string line = "│";
  for (std::size_t column = 0; column < widths.size(); ++column) {
    const std::string_view cell = column < cells.size() ? cells[column] : std::string_view();
    line += ' ';
    line += PadToWidth(cell, widths[column]);
    line += " │";
  }
  return line;
}

// The rows as blocks of "Header: value" lines, for a terminal too narrow for
// the table; a cell beyond the header shows its value alone, and a line with
// neither is left out.
std::string RenderRecords(const std::vector<std::string>& header, const std::vector<TableRow>& rows,
                          bool colour) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    const TableRow& row = rows[i];
    const std::size_t fields = std::max(header.size(), row.cells.size());
    for (std::size_t column = 0; column < fields; ++column) {
      const std::string_view name = column < header.size() ? header[column] : std::string_view();
      const std::string_view value =
          column < row.cells.size() ? row.cells[column] : std::string_view();
      std::string line(name);
      if (!name.empty()) line += ':';
      if (!name.empty() && !value.empty()) line += ' ';
      line += value;
      // An empty line would read as the end of the row.
      if (line.empty()) continue;
      out += row.grey ? Paint(line, kGrey, colour) : line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& header, const std::vector<TableRow>& rows,
                        bool colour, std::size_t max_columns) {
  // A row with more cells than the header still shows them all.
  std::size_t columns = header.size();
  for (const TableRow& row : rows) columns = std::max(columns, row.cells.size());
  if (columns == 0) return {};

  std::vector<std::size_t> widths(columns, 0);
  auto measure = [&widths](const std::vector<std::string>& cells) {
    for (std::size_t column = 0; column < cells.size(); ++column) {
      widths[column] = std::max(widths[column], DisplayWidth(cells[column]));
    }
  };
  measure(header);
  for (const TableRow& row : rows) measure(row.cells);
  if (max_columns > 0) {
    // "│" before every column and one after the last; two blanks of padding each.
    std::size_t total = 1;
    for (std::size_t width : widths) total += width + 3;
    if (total > max_columns) return RenderRecords(header, rows, colour);
  }

  std::string out = Rule(widths, "┌", "┬", "┐") + "\n";
  out += Row(widths, header) + "\n";
  out += Rule(widths, "├", "┼", "┤") + "\n";
  for (const TableRow& row : rows) {
    const std::string line = Row(widths, row.cells);
    out += row.grey ? Paint(line, kGrey, colour) : line;
    out += '\n';
  }
  out += Rule(widths, "└", "┴", "┘") + "\n";
  return out;
}

}  // namespace vyra::console
