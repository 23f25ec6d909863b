#ifndef VYRA_TESTS_SUPPORT_RUN_PROCESS_H_
#define VYRA_TESTS_SUPPORT_RUN_PROCESS_H_

#include <map>
#include <string>
#include <vector>

namespace vyra::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with exactly the given environment, feeding `input` to its
// standard input (closed afterwards) and collecting both output streams.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input);

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_RUN_PROCESS_H_
