/*
 * Starts programs through sys::Child and sys::Run and turns the way they end into errors and exit
 * statuses. StartAndWatch either returns a status or leaves the program to a background thread,
 * while RunProgram stays until the end and collects the output. StartDetached and RunBashCommand
 * are thin layers over these two.
 */
#include "util/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "util/sys/subprocess.h"

namespace vyra {

Result<std::optional<int>> StartAndWatch(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds wait) {
  // The handler must not read the user's answers meant for us.
  auto child = sys::Child::Start(
      sys::Command{.argv = argv, .out = sys::Output::kInherit, .err = sys::Output::kInherit});
  if (!child) return child.error();
  if (auto exit = child->WaitFor(wait)) return std::optional<int>(exit->ShellCode());
  // Reap it whenever it ends so it never lingers as a zombie.
  std::thread([pid = child->Release()] {
    // Release took the pid out of `child`, whose destructor would otherwise kill the program on
    // return.
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return std::optional<int>();
}

Error StartDetached(const std::vector<std::string>& argv) {
  // A zero wait still checks once, so a program that has already ended is reaped there and its
  // status dropped.
  auto started = StartAndWatch(argv, std::chrono::milliseconds(0));
  return started ? Error() : started.error();
}

Error RunProgram(const Context& ctx, const std::vector<std::string>& argv, CommandOutput& result) {
  result = {};
  if (argv.empty()) return Errorf("exec: no command");
  // Its own process group lets a cancellation stop whatever it started too.
  sys::RunResult run;
  Error error = sys::Run(sys::Command{.argv = argv,
                                      .out = sys::Output::kCapture,
                                      .err = sys::Output::kStdout,
                                      .own_group = true,
                                      .ctx = &ctx},
                         run);
  result.output = std::move(run.out);
  // exit_status is still 0 here, so callers must look at the error before the status.
  if (error) return error;
  if (run.exit.signal != 0) {
    // A normal exit gives 0 to 255, so -1 cannot be taken for one.
    result.exit_status = -1;
    return Errorf("signal: {}", strsignal(run.exit.signal));
  }
  result.exit_status = run.exit.code;
  if (result.exit_status != 0) return Errorf("exit status {}", result.exit_status);
  return {};
}

std::vector<std::string> ShellArgv(std::string_view system, std::string_view command_line) {
  // The command line stays one argument, leaving quoting and expansion to the interpreter.
  if (system == "windows") return {"cmd", "/C", std::string(command_line)};
  return {"sh", "-c", std::string(command_line)};
}

Error RunBashCommand(const Context& ctx, std::string_view command_line, std::string& output) {
#ifdef _WIN32
  constexpr std::string_view kSystem = "windows";
#else
  constexpr std::string_view kSystem = "linux";
#endif
  CommandOutput result;
  Error error = RunProgram(ctx, ShellArgv(kSystem, command_line), result);
  output = std::move(result.output);
  return error;
}

}  // namespace vyra
