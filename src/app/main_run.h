#ifndef VYRA_APP_MAIN_RUN_H_
#define VYRA_APP_MAIN_RUN_H_

#include <string>
#include <vector>

#include "console/console.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/environment.h"
#include "util/error.h"

namespace vyra::app {

// The exit status of a run ended by Ctrl-C, as a shell reports a program
// killed by SIGINT.
inline constexpr int kInterruptedExitCode = 130;

struct RunOutcome {
  int exit_code = 0;
  Error error;
};

// Builds the factory over the settings store that start-up opened, builds the
// command tree and runs the command line (without the program name). Exit
// code 1 with the error when the run failed, 130 when the user cancelled it.
RunOutcome MainRun(const std::vector<std::string>& args, console::Console& console,
                   settings::Config& config, const settings::BuildSettings& build,
                   const Environment& env, const std::string& root_name);

}  // namespace vyra::app

#endif  // VYRA_APP_MAIN_RUN_H_
