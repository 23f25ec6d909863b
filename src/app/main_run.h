#ifndef VYRA_APP_MAIN_RUN_H_
#define VYRA_APP_MAIN_RUN_H_

#include <string>
#include <vector>

#include "console/console.h"
#include "settings/build_settings.h"
#include "util/environment.h"
#include "util/error.h"

namespace vyra::app {

struct RunOutcome {
  int exit_code = 0;
  Error error;
};

// Opens the settings, builds the factory and the command tree and runs the
// command line (without the program name). Exit code 1 with the error when
// the run failed.
RunOutcome MainRun(const std::vector<std::string>& args, console::Console& console,
                   const settings::BuildSettings& build, const Environment& env,
                   const std::string& root_name);

// The text to show for an error: a status error's message, otherwise the
// whole text.
std::string formatGRPCError(const Error& error);

// Prints a failed run's error once with the error printer, then the advice
// that fits its cause.
void PrintFailure(console::Console& console, const Error& error);

}  // namespace vyra::app

#endif  // VYRA_APP_MAIN_RUN_H_
