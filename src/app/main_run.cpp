/*
 * Wires one run together: it finds the home directory, builds the factory and command tree,
 * executes the arguments and turns the resulting error into an exit code.
 */
#include "app/main_run.h"

#include "app/root.h"
#include "cmdutil/factory.h"

namespace vyra::app {

RunOutcome MainRun(const std::vector<std::string>& args, console::Console& console,
                   settings::Config& config, const settings::BuildSettings& build,
                   const Environment& env, const std::string& root_name) {
  auto home = UserHomeDir(env);
  if (!home.ok()) return {1, Errorf("failed to initialise config: {}", home.error().Text())};

  cmdutil::Factory factory = cmdutil::New(config, cmdutil::HostsFromSettings(build), console, build,
                                          env, *home, root_name);
  ProcessFlags flags;
  Program program = NewCmdRoot(factory, build.version, flags);
  if (Error error = Execute(program, args, console)) {
    // A cancelled run keeps its error and differs from a failed one in the exit code.
    return {error.IsCancelled() ? kInterruptedExitCode : 1, error};
  }
  return {0, {}};
}

}  // namespace vyra::app
