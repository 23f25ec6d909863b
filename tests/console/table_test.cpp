/*
 * Compares the complete output of RenderTable with expected text, byte for byte. Each TableCase
 * supplies the header, the rows, the colour switch and the width of the terminal, and one
 * parameterised test passes them on. The cases cover two layouts: a framed table when it fits or
 * no width is given, and one record of "header: cell" lines per row when it does not.
 */
#include "console/table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vyra::console {
namespace {

// The members follow the order in which the cases below fill them. The width stands last with a
// default, so that cases which do not depend on it can leave it out.
struct TableCase {
  const char* name;
  std::vector<std::string> header;
  // Each row is its list of cells and a flag that asks for the row to be grey. Rows may have fewer
  // or more cells than the header.
  std::vector<TableRow> rows;
  // Grey is written only when this is on too; with it off, a row's flag changes nothing in the
  // output.
  bool colour;
  std::string expected;
  // The terminal's width; 0 when output is no terminal.
  std::size_t max_columns = 0;
};

class RenderTableTest : public ::testing::TestWithParam<TableCase> {};

// The layouts are fixed to the byte, so a change of padding, border or line ending in RenderTable
// needs a matching change in the cases.
TEST_P(RenderTableTest, ProducesExactBytes) {
  const TableCase& c = GetParam();
  EXPECT_EQ(RenderTable(c.header, c.rows, c.colour, c.max_columns), c.expected);
}

// A column takes its widest cell plus two blanks, and each border one more. For the first table
// that is 7 + 12 + 9 + 4 = 32, so a width of 32 keeps the table and 31 switches to records. In
// records a header without a cell is printed as "B:" with no blank after it, a cell beyond the
// header stands alone, and a column with neither header nor cell is left out. Each grey record
// line opens and closes its own colour, and an empty line separates records but does not follow
// the last.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderTableTest,
    ::testing::Values(
        TableCase{"ColumnsAsWideAsTheirWidestCell",
                  {"Index", "Name", "State"},
                  {{{"0", "production", "RUNNING"}, false}, {{"1", "dev", "FAILED"}, true}},
                  false,
                  "┌───────┬────────────┬─────────┐\n"
                  "│ Index │ Name       │ State   │\n"
                  "├───────┼────────────┼─────────┤\n"
                  "│ 0     │ production │ RUNNING │\n"
                  "│ 1     │ dev        │ FAILED  │\n"
                  "└───────┴────────────┴─────────┘\n"},
        TableCase{"GreyRowsOnlyWithColour",
                  {"Index", "Name"},
                  {{{"0", "prod"}, false}, {{"1", "dev"}, true}},
                  true,
                  "┌───────┬──────┐\n"
                  "│ Index │ Name │\n"
                  "├───────┼──────┤\n"
                  "│ 0     │ prod │\n"
                  "\x1b[90m│ 1     │ dev  │\x1b[0m\n"
                  "└───────┴──────┘\n"},
        TableCase{"Utf8CellsLineUpByColumns",
                  {"City", "n"},
                  {{{"Zürich", "1"}, false}, {{"東京", "2"}, false}, {{"Oslo", "3"}, false}},
                  false,
                  "┌────────┬───┐\n"
                  "│ City   │ n │\n"
                  "├────────┼───┤\n"
                  "│ Zürich │ 1 │\n"
                  "│ 東京   │ 2 │\n"
                  "│ Oslo   │ 3 │\n"
                  "└────────┴───┘\n"},
        TableCase{"ShortRowsGetEmptyCellsLongRowsWidenTheTable",
                  {"A", "B"},
                  {{{"x"}, false}, {{"1", "2", "three"}, false}},
                  false,
                  "┌───┬───┬───────┐\n"
                  "│ A │ B │       │\n"
                  "├───┼───┼───────┤\n"
                  "│ x │   │       │\n"
                  "│ 1 │ 2 │ three │\n"
                  "└───┴───┴───────┘\n"},
        TableCase{"HeaderOnly",
                  {"Index"},
                  {},
                  true,
                  "┌───────┐\n"
                  "│ Index │\n"
                  "├───────┤\n"
                  "└───────┘\n"},
        TableCase{"EmptyCellsKeepTheirPadding",
                  {"", "B"},
                  {{{"", ""}, false}},
                  false,
                  "┌──┬───┐\n"
                  "│  │ B │\n"
                  "├──┼───┤\n"
                  "│  │   │\n"
                  "└──┴───┘\n"},
        TableCase{"NothingAtAll", {}, {}, false, ""},
        // The first table is 32 columns wide.
        TableCase{"ATableThatFitsExactlyStaysATable",
                  {"Index", "Name", "State"},
                  {{{"0", "production", "RUNNING"}, false}, {{"1", "dev", "FAILED"}, true}},
                  false,
                  "┌───────┬────────────┬─────────┐\n"
                  "│ Index │ Name       │ State   │\n"
                  "├───────┼────────────┼─────────┤\n"
                  "│ 0     │ production │ RUNNING │\n"
                  "│ 1     │ dev        │ FAILED  │\n"
                  "└───────┴────────────┴─────────┘\n",
                  32},
        TableCase{"OneColumnTooWideShowsARecordPerRow",
                  {"Index", "Name", "State"},
                  {{{"0", "production", "RUNNING"}, false}, {{"1", "dev", "FAILED"}, true}},
                  false,
                  "Index: 0\n"
                  "Name: production\n"
                  "State: RUNNING\n"
                  "\n"
                  "Index: 1\n"
                  "Name: dev\n"
                  "State: FAILED\n",
                  31},
        TableCase{"GreyRecordsLineByLine",
                  {"Index", "Name"},
                  {{{"0", "prod"}, false}, {{"1", "dev"}, true}},
                  true,
                  "Index: 0\n"
                  "Name: prod\n"
                  "\n"
                  "\x1b[90mIndex: 1\x1b[0m\n"
                  "\x1b[90mName: dev\x1b[0m\n",
                  10},
        // Columns, not bytes, decide: 16 columns wide, in 20 bytes.
        TableCase{"WideCharactersCountByColumns",
                  {"City", "n"},
                  {{{"東京東京", "2"}, false}},
                  false,
                  "┌──────────┬───┐\n"
                  "│ City     │ n │\n"
                  "├──────────┼───┤\n"
                  "│ 東京東京 │ 2 │\n"
                  "└──────────┴───┘\n",
                  16},
        TableCase{"RecordsOfShortAndLongRows",
                  {"A", "", "B"},
                  {{{"x"}, false}, {{"1", "", "2", "three"}, false}},
                  false,
                  "A: x\n"
                  "B:\n"
                  "\n"
                  "A: 1\n"
                  "B: 2\n"
                  "three\n",
                  5}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyra::console
