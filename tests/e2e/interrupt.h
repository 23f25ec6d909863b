#ifndef VYRA_TESTS_E2E_INTERRUPT_H_
#define VYRA_TESTS_E2E_INTERRUPT_H_

// Ctrl-C pressed at a chosen moment of a run: once the platform has received
// a number of calls of one method.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/emulator_control.h"
#include "e2e/vyra_env.h"

namespace vyra::testing {

struct Interrupted {
  ProcessResult result;
  bool reached = false;  // the awaited calls arrived before the signal
  std::chrono::steady_clock::duration after_signal{};  // from the signal to the exit
};

// Runs vyra and sends it SIGINT once `count` calls of `method` have reached
// the platform (counted from the request log as it is) and `pause` has passed.
inline Interrupted InterruptWhen(const VyraRun& vyra, EmulatorControl& control,
                                 const std::vector<std::string>& args, const std::string& input,
                                 const std::string& method, int count,
                                 std::chrono::milliseconds pause) {
  Interrupted run;
  std::chrono::steady_clock::time_point signalled;
  std::thread interrupter;
  run.result = vyra.Run(args, input, [&](int pid) {
    interrupter = std::thread([&, pid] {
      run.reached = control.WaitFor(method, count);
      std::this_thread::sleep_for(pause);
      signalled = std::chrono::steady_clock::now();
      kill(pid, SIGINT);
    });
  });
  const auto ended = std::chrono::steady_clock::now();
  interrupter.join();
  run.after_signal = ended - signalled;
  return run;
}

// The lines of `text` that hold `part`.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_INTERRUPT_H_
