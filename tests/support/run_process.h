#ifndef VYRA_TESTS_SUPPORT_RUN_PROCESS_H_
#define VYRA_TESTS_SUPPORT_RUN_PROCESS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vyra::testing {

struct ProcessResult {
  // The exit status, or 128 + the signal that ended the program.
  int exit_code = -1;
  // The signal that ended the program; 0 when it exited.
  int signal = 0;
  // The most memory the program held at once (its peak resident set), in KB.
  long max_rss_kb = 0;
  std::string out;
  std::string err;
};

// Runs a program with exactly the given environment, feeding `input` to its
// standard input (closed afterwards) and collecting both output streams.
// `started`, when given, is told the program's process id as it starts.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         const std::function<void(int pid)>& started = {});

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_RUN_PROCESS_H_
