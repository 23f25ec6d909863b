#ifndef VYRA_EMULATOR_SUBPROCESS_H_
#define VYRA_EMULATOR_SUBPROCESS_H_

// Child programs of the emulator (git, ssh-keygen, sshd), started with an
// argument vector and an environment built here, never the emulator's own:
// what they see must not depend on who runs the emulator.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "util/error.h"

namespace vyra::emulator {

using EnvMap = std::map<std::string, std::string>;

struct SubprocessSpec {
  // argv[0] is looked up on the PATH of `env` when it has no slash.
  std::vector<std::string> argv;
  EnvMap env;
  // Working folder; empty keeps the emulator's.
  std::string cwd;
  // Written to the program's standard input, which is then closed.
  std::string input;
};

struct SubprocessResult {
  int exit_code = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

// Runs a program to its end. The error is for a program that could not be
// started; a non-zero exit is a result.
Result<SubprocessResult> RunSubprocess(const SubprocessSpec& spec);

// Starts a program in a process group of its own with standard output and
// error appended to `log_path` and standard input from /dev/null; returns its
// process id. Used for servers that live as long as the emulator.
Result<pid_t> StartBackground(const SubprocessSpec& spec, const std::string& log_path);

// PATH for child programs: the usual system folders.
std::string SystemPath();

// The executable `name` stands for: itself when it has a slash, otherwise
// the first match in the folders of `path`.
Result<std::string> FindProgram(const std::string& name, const std::string& path);

// "<program> exited with status N: <its standard error>", for a run whose
// exit status was not zero.
Error SubprocessError(const SubprocessSpec& spec, const SubprocessResult& result);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_SUBPROCESS_H_
