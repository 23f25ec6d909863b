#ifndef VYRA_CONSOLE_SELECT_H_
#define VYRA_CONSOLE_SELECT_H_

// Interactive single- and multiple-choice lists. On a terminal (input and
// output both terminals, and the console animates) they take the keyboard:
// arrow keys move the selector ">", space toggles a checkmark "x"/" " in a
// multiple-choice list, Enter confirms; at most `max_rows` options show at
// once and the window scrolls with the selector. Elsewhere they print the
// question and the options numbered from 1 and read one line: a number for a
// single choice, numbers separated by commas for a multiple choice (an empty
// line keeps the options chosen in advance). A wrong answer prints why and
// asks again; closed input is an error naming the question.

#include <cstddef>
#include <string>
#include <vector>

#include "console/console.h"
#include "util/error.h"

namespace vyra::console {

struct SelectOptions {
  std::string question;
  std::vector<std::string> options;
  // Options shown at once; more scroll.
  std::size_t max_rows = 15;
  // Multiple choice only: options checked when the list opens.
  std::vector<std::size_t> chosen_in_advance;
};

// The index of the chosen option. An empty option list is an error.
Result<std::size_t> SelectOne(Console& console, const SelectOptions& options);

// The indices of the chosen options in the order they were chosen (those
// chosen in advance first, unless unchecked). An empty option list is an
// error; so is confirming with nothing chosen.
Result<std::vector<std::size_t>> SelectMany(Console& console, const SelectOptions& options);

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_SELECT_H_
