#ifndef VYRA_EMULATOR_SUBPROCESS_H_
#define VYRA_EMULATOR_SUBPROCESS_H_

// Child programs of the emulator (git, ssh-keygen, sshd), started with an
// argument vector and an environment built here, never the emulator's own:
// what they see must not depend on who runs the emulator. They start with
// no signal blocked or ignored and none of the emulator's descriptors.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/sys/subprocess.h"

namespace vyra::emulator {

using EnvMap = std::map<std::string, std::string>;

struct Invocation {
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
Result<SubprocessResult> RunSubprocess(const Invocation& invocation);

// A server program that lives as long as the emulator: in a process group of
// its own, standard output and error appended to a log file, standard input
// from /dev/null. It gets SIGTERM when the emulator ends, however it ends,
// so a crashed emulator leaves no server holding its port.
class BackgroundProcess {
 public:
  static Result<std::unique_ptr<BackgroundProcess>> Start(const Invocation& invocation,
                                                          const std::string& log_path);

  // Stop() with the default grace.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit code (128 + signal number when a signal ended it) once it has
  // ended.
  std::optional<int> ExitCode() const;
  // SIGTERM to its whole group, SIGKILL when it has not ended after `grace`;
  // it is reaped in either case. Safe to call twice.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  BackgroundProcess() = default;
  void Wait(sys::Child& child);

  pid_t pid_ = -1;
  // The thread that started the program and reaps it. It must live as long
  // as the program: the kernel's parent-death signal follows the thread
  // that forked, not the process.
  std::thread waiter_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> exit_code_;
};

// PATH for child programs: the usual system folders.
std::string SystemPath();

// The executable `name` stands for: itself when it has a slash, otherwise
// the first match in the folders of `path`.
Result<std::string> FindProgram(const std::string& name, const std::string& path);

// "<program> exited with status N: <its standard error>", for a run whose
// exit status was not zero.
Error SubprocessError(const Invocation& invocation, const SubprocessResult& result);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_SUBPROCESS_H_
