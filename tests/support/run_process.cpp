#include "support/run_process.h"

#include <signal.h>

#include <chrono>

#include "util/sys/subprocess.h"

namespace vyra::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         const std::function<void(int pid)>& started) {
  sys::Command command{.argv = argv,
                       .inherit_env = false,
                       .in = sys::Input::kText,
                       .input = input,
                       // As from a terminal: the test may run as a background
                       // job, whose interrupts are ignored.
                       .default_signals = {SIGINT},
                       // A program that hangs is killed so the test fails
                       // instead of waiting for ever.
                       .idle_limit = std::chrono::seconds(60)};
  command.env.assign(env.begin(), env.end());
  if (started) command.started = [&started](pid_t pid) { started(pid); };
  // Tests write to peers that may have gone; that must fail, not end them.
  signal(SIGPIPE, SIG_IGN);
  sys::RunResult run;
  Error error = sys::Run(command, run);
  ProcessResult result;
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  if (error && !run.killed) {
    // As a shell reports a program it could not run.
    result.exit_code = 127;
    result.err += error.Text() + "\n";
    return result;
  }
  if (run.killed) result.err += "\n[killed after 60 s without output]\n";
  result.exit_code = run.exit.ShellCode();
  result.signal = run.exit.signal;
  result.max_rss_kb = run.exit.max_rss_kb;
  return result;
}

}  // namespace vyra::testing
