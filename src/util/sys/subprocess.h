#ifndef VYRA_UTIL_SYS_SUBPROCESS_H_
#define VYRA_UTIL_SYS_SUBPROCESS_H_

// The one way this program starts another: an argument vector, never a shell,
// with its environment, folder, standard streams, process group and signals
// chosen here. Run waits for the program and collects its output; Start hands
// back a running Child for callers that stream its pipes or let it live on.
// Every descriptor other than its standard streams stays with us.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/sys/fd.h"

namespace vyra::sys {

// Where a child's standard input comes from.
enum class Input {
  kNull,     // /dev/null
  kText,     // Command::input, then end of file
  kInherit,  // ours
  kPipe,     // a pipe whose writing end the caller gets (Start only)
};

// Where a child's standard output or error goes.
enum class Output {
  kCapture,  // collected into the result (Run); a pipe the caller reads (Start)
  kInherit,  // ours
  kNull,     // /dev/null
  kFile,     // the file at the path beside it, created or truncated
  kAppend,   // the file at the path beside it, created or appended to
  kStdout,   // standard error only: wherever standard output goes, in the
             // order written
};

struct Command {
  // argv[0] is looked up on the child's PATH when it has no slash.
  std::vector<std::string> argv;
  // The executable, when it is not what argv[0] names.
  std::string program;
  // Whether the child starts from our environment; `env` is added to it (a
  // name set twice takes the later value) or, without it, is the whole of it.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder; empty keeps ours.
  std::string dir;
  Input in = Input::kNull;
  std::string input;  // for Input::kText
  Output out = Output::kCapture;
  std::string out_path;  // for kFile and kAppend
  Output err = Output::kCapture;
  std::string err_path;  // for kFile and kAppend
  // A process group of its own, so a kill reaches whatever it starts too.
  bool own_group = false;
  // Signals the child starts with at their default action, where we may
  // ignore them; AllSignals() for every one. Handlers never carry over.
  std::vector<int> default_signals;
  // The child starts with no signal blocked, whatever this thread blocks.
  bool unblock_signals = false;
  // The signal the child gets when the thread that started it ends; 0 for
  // none.
  int parent_death_signal = 0;
  // Run only: the program is killed (its group with own_group) when the
  // context is cancelled, when it runs longer than `timeout`, or when it
  // writes nothing for `idle_limit`.
  const Context* ctx = nullptr;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> idle_limit;
  // Run only: told the program's process id once it runs.
  std::function<void(pid_t)> started;
};

// Every signal number, for Command::default_signals.
std::vector<int> AllSignals();

// How a program ended.
struct Exit {
  int code = -1;        // its exit status when it exited
  int signal = 0;       // the signal that ended it; 0 when it exited
  long max_rss_kb = 0;  // NOLINT(google-runtime-int): the most memory it held at once

  bool Success() const { return signal == 0 && code == 0; }
  // The exit status, or 128 + the signal, as a shell reports it.
  int ShellCode() const { return signal != 0 ? 128 + signal : code; }
};

struct RunResult {
  Exit exit;
  std::string out;  // with Output::kCapture
  std::string err;  // with Output::kCapture
  // Why it could not start (an errno); 0 once it started.
  int start_errno = 0;
  // Killed by us: cancelled, out of time or silent for too long.
  bool killed = false;
};

// Runs a program to its end. The error tells a program that could not start
// ('exec: "<name>": executable file not found in $PATH', "fork/exec <path>:
// <reason>", "chdir <dir>: <reason>"), a cancellation ("context canceled"), a
// timeout ("context deadline exceeded") or silence ("no output for <n> s"); a
// non-zero exit is no error. Whatever it wrote is kept in every case.
Error Run(const Command& command, RunResult& result);

// A started program. It is killed (its group with own_group) and reaped when
// the handle goes before it was waited for.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the program. Input::kText and Input::kPipe give a pipe in
  // `Stdin()`, Output::kCapture one in `Stdout()` or `Stderr()`; the caller
  // drives them. Run's error texts; `start_errno`, when given, gets the errno.
  static Result<Child> Start(const Command& command, int* start_errno = nullptr);

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  UniqueFd& Stdin() { return in_; }
  UniqueFd& Stdout() { return out_; }
  UniqueFd& Stderr() { return err_; }

  // Sends a signal to the program, or to its group with own_group; nothing
  // once it was reaped.
  void Signal(int signal) const;
  // Waits for the program's end and reaps it.
  Exit Wait();
  // Its end when it has ended, reaped; nothing while it runs.
  std::optional<Exit> TryWait();
  // Waits up to `limit` for its end.
  std::optional<Exit> WaitFor(std::chrono::milliseconds limit);
  // SIGKILL to it (its group) and Wait.
  Exit Kill();
  // Lets the program go: the handle neither kills nor reaps it any more, the
  // caller reaps the id it returns.
  pid_t Release();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

}  // namespace vyra::sys

#endif  // VYRA_UTIL_SYS_SUBPROCESS_H_
