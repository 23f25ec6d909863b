#ifndef VYRA_UTIL_PROCESS_H_
#define VYRA_UTIL_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace vyra {

// Starts a program with an argument vector (looked up on PATH) and does not
// wait for it. A program that cannot be found fails with
// 'exec: "<name>": executable file not found in $PATH'.
Error StartDetached(const std::vector<std::string>& argv);

// Starts a program like StartDetached, then waits up to `wait` for it to end.
// Its exit status when it ended in time, nothing when it still runs (it is
// reaped whenever it ends).
Result<std::optional<int>> StartAndWatch(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds wait);

struct CommandOutput {
  std::string output;  // standard output and standard error, in the order written
  int exit_status = 0;
};

// Runs a program with an argument vector, never through a shell, and waits for
// it; cancelling the context kills it. The error covers a start failure, a
// cancellation and a non-zero exit ("exit status N"); the output is kept in
// every case.
Error RunProgram(const Context& ctx, const std::vector<std::string>& argv, CommandOutput& result);

// The argument vector that runs a command line through the system's command
// interpreter on the named system ("windows" or anything else).
std::vector<std::string> ShellArgv(std::string_view system, std::string_view command_line);

// Runs a command line the user typed through the system's command interpreter;
// `output` receives its combined output even when it fails.
Error RunBashCommand(const Context& ctx, std::string_view command_line, std::string& output);

}  // namespace vyra

#endif  // VYRA_UTIL_PROCESS_H_
