#ifndef VYRA_TESTS_E2E_VYRA_ENV_H_
#define VYRA_TESTS_E2E_VYRA_ENV_H_

#include <map>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace vyra::testing {

// Runs the built vyra binary as a user would, in a fresh temporary HOME,
// without a terminal and without colour.
class VyraRun {
 public:
  VyraRun() {
    env_["HOME"] = home_.path();
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env_["LANG"] = "C.UTF-8";
    env_["TZ"] = "UTC";
  }

  // `started` is told the process id of the program as it starts.
  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::function<void(int pid)>& started = {}) const {
    std::vector<std::string> argv = {VYRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env_, input, started);
  }

  const std::string& home() const { return home_.path(); }
  std::map<std::string, std::string>& env() { return env_; }

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_VYRA_ENV_H_
