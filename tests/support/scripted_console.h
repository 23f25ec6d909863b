#ifndef VYRA_TESTS_SUPPORT_SCRIPTED_CONSOLE_H_
#define VYRA_TESTS_SUPPORT_SCRIPTED_CONSOLE_H_

#include <sstream>
#include <string>

#include "console/console.h"

namespace vyra::testing {

// A console over string streams: `input` is what the user types; output and
// errors are collected without colour and without a terminal.
struct ScriptedConsole {
  explicit ScriptedConsole(const std::string& input = "", bool colour = false)
      : in(input), console(in, out, err, false, false, colour) {}

  std::string Output() const { return out.str(); }

  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  console::Console console;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_SCRIPTED_CONSOLE_H_
