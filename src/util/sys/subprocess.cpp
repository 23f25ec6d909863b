/*
 * Starts programs with fork and execve, then feeds, watches, signals and reaps them. Child::Start
 * finds the program and opens its streams before the fork, then reads a status pipe to learn
 * whether execve went through; the Child it returns owns the process id and our pipe ends. Run
 * drives a Child through one poll loop that writes the input, collects both outputs and applies
 * cancellation, the timeout and the idle limit. Once a process is reaped or released its pid_
 * becomes -1, which the waiting and signalling methods check before they touch it.
 */
#include "util/sys/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vyra::sys {
namespace {

// Where the child failed before its program ran, sent back over a pipe.
enum Stage : int { kRedirect = 1, kChdir = 2, kExec = 3 };
// Two ints are far below the size up to which a pipe write is atomic, so the parent gets the
// record whole or not at all.
struct ChildFailure {
  int stage = 0;
  int error_number = 0;
};

// Searched only when neither the command's environment nor our own has a PATH.
constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin";
// Each wait of Run is at most this long, so a cancellation is seen promptly.
constexpr int kPollSliceMs = 50;

Error StartError(const std::string& program, int error_number) {
  if (error_number == ENOENT) {
    if (program.find('/') == std::string::npos) {
      return Errorf(ErrorKind::kProgramMissing, "exec: \"{}\": executable file not found in $PATH",
                    program);
    }
    // A program found on PATH carries its folder by the time execve fails, so a script whose
    // interpreter is missing is reported this way too.
    return Errorf("fork/exec {}: no such file or directory", program);
  }
  return Errorf("fork/exec {}: {}", program, std::strerror(error_number));
}

// NAME=value lines: ours or none, then the command's.
std::vector<std::string> ChildEnvironment(const Command& command) {
  std::vector<std::string> lines;
  if (command.inherit_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      lines.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    // The "=" in the prefix keeps a new PATH from also erasing a line such as PATHEXT=x.
    std::erase_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
    lines.push_back(prefix + value);
  }
  return lines;
}

// The executable argv[0] stands for: itself with a slash, otherwise the first
// match on `path`.
std::optional<std::string> FindExecutable(const std::string& name, std::string_view path) {
  // Not checked here: execve reports what is wrong with such a path.
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  // The test is <= so that an empty last entry counts: for "/bin:" the second pass starts at 5,
  // the size, and gets an empty folder, which stands for the current one.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string folder(path.substr(start, end - start));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat info {};
    // Folders usually pass the X_OK test as well, hence the check for a regular file.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<UniqueFd> OpenForChild(const std::string& path, int flags) {
  // Close-on-exec keeps the descriptor out of programs that other threads start meanwhile; the
  // copy dup2 makes in the child does not carry the flag. The mode 0600 matters only when O_CREAT
  // creates the file.
  UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd) return Errorf("opening {}: {}", path, std::strerror(errno));
  return fd;
}

// The child's end of one standard stream, and ours when it is a pipe.
struct Ends {
  // Empty when nothing was opened for the stream, because it is inherited or shares standard
  // output.
  UniqueFd child;
  UniqueFd ours;
};

Result<Ends> OutputEnds(Output kind, const std::string& path) {
  Ends ends;
  switch (kind) {
    case Output::kCapture: {
      auto pipe = MakePipe();
      if (!pipe) return pipe.error();
      ends.child = std::move(pipe->write);
      ends.ours = std::move(pipe->read);
      break;
    }
    case Output::kNull: {
      auto fd = OpenForChild("/dev/null", O_WRONLY);
      if (!fd) return fd.error();
      ends.child = std::move(*fd);
      break;
    }
    case Output::kFile:
    case Output::kAppend: {
      auto fd =
          OpenForChild(path, O_WRONLY | O_CREAT | (kind == Output::kFile ? O_TRUNC : O_APPEND));
      if (!fd) return fd.error();
      ends.child = std::move(*fd);
      break;
    }
    case Output::kInherit:
    case Output::kStdout:
      break;
  }
  return ends;
}

// A descriptor the child moves onto 0, 1 or 2 must not already be one of
// them, or an earlier move would overwrite it.
Error KeepAboveStandardStreams(UniqueFd& fd) {
  if (!fd || fd.Get() > STDERR_FILENO) return {};
  // If this program runs with descriptor 0 closed, a new pipe may get 0. This copies it to the
  // lowest free number from 3 up, and Reset then closes the original.
  int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Errorf("dup: {}", std::strerror(errno));
  fd.Reset(moved);
  return {};
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this
// program; the thread holds it blocked and discards one that arrived.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{};
    // A SIGPIPE left pending would strike as soon as the old mask returns, so it is taken off
    // first. The zero timeout makes the call return at once when there is none.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

Exit ExitFrom(int status, const rusage& usage) {
  Exit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  // Linux gives ru_maxrss in kilobytes.
  exit.max_rss_kb = usage.ru_maxrss;
  return exit;
}

}  // namespace

std::vector<int> AllSignals() {
  std::vector<int> signals;
  for (int signal = 1; signal < NSIG; ++signal) {
    // The system does not let a program change the action of these two.
    if (signal != SIGKILL && signal != SIGSTOP) signals.push_back(signal);
  }
  return signals;
}

Result<Child> Child::Start(const Command& command, int* start_errno) {
  int ignored = 0;
  int& failed_errno = start_errno != nullptr ? *start_errno : ignored;
  // Stays 0 when our own preparation fails (a pipe, a file to open, the fork); it is set when the
  // program is not found or the child reports a failure.
  failed_errno = 0;
  if (command.argv.empty()) return Errorf("exec: no command");

  // Everything the child needs is made here: after the fork, in a process
  // with other threads, it may only make async-signal-safe calls.
  std::vector<std::string> env_lines = ChildEnvironment(command);
  std::string_view path;
  bool has_path = false;
  for (const auto& line : env_lines) {
    if (line.starts_with("PATH=")) {
      // A view into env_lines, which must not change until the search is done.
      path = std::string_view(line).substr(5);
      has_path = true;
    }
  }
  if (!has_path) {
    // The command's environment has no PATH, so ours serves for the lookup; the child still runs
    // without one.
    const char* ours = std::getenv("PATH");
    path = ours != nullptr ? std::string_view(ours) : kFallbackPath;
  }
  std::optional<std::string> program =
      FindExecutable(command.program.empty() ? command.argv[0] : command.program, path);
  if (!program) {
    failed_errno = ENOENT;
    return StartError(command.program.empty() ? command.argv[0] : command.program, ENOENT);
  }
  // execve wants pointers to writable text, so the arguments are copied; `argv` points into
  // `args`, which must stay as it is from here on.
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  Ends in;
  if (command.in == Input::kNull) {
    auto fd = OpenForChild("/dev/null", O_RDONLY);
    if (!fd) return fd.error();
    in.child = std::move(*fd);
  } else if (command.in == Input::kText || command.in == Input::kPipe) {
    auto pipe = MakePipe();
    if (!pipe) return pipe.error();
    in.child = std::move(pipe->read);
    in.ours = std::move(pipe->write);
  }
  auto out = OutputEnds(command.out, command.out_path);
  if (!out) return out.error();
  auto err = OutputEnds(command.err, command.err_path);
  if (!err) return err.error();
  for (UniqueFd* fd : {&in.child, &out->child, &err->child}) {
    if (Error moved = KeepAboveStandardStreams(*fd)) return moved;
  }
  auto status_pipe = MakePipe();
  if (!status_pipe) return status_pipe.error();

  const int in_fd = in.child.Get();
  const int out_fd = out->child.Get();
  const int err_fd = err->child.Get();
  const bool err_to_stdout = command.err == Output::kStdout;
  const int status_fd = status_pipe->write.Get();
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();
  const pid_t parent = getpid();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = fork();
  if (pid < 0) return Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // The child, before its program runs: raw system calls only, no
    // allocation, no locks, no destructors.
    auto fail = [status_fd](int stage) {
      // errno is stored before write can change it. The parent gets the record, and _exit skips
      // the exit handlers and buffers copied from it.
      ChildFailure failure{stage, errno};
      (void)!write(status_fd, &failure, sizeof failure);
      _exit(127);
    };
    // Start returns only after execve or a failure, so the group exists before Signal can address
    // it.
    if (command.own_group) setpgid(0, 0);
    if (command.parent_death_signal != 0) {
      prctl(PR_SET_PDEATHSIG, command.parent_death_signal);
      // The starting thread may have ended before the signal was armed.
      if (getppid() != parent) _exit(127);
    }
    // A signal ignored here would stay ignored in the new program, as execve resets handlers but
    // not SIG_IGN.
    for (int signal : command.default_signals) sigaction(signal, &defaults, nullptr);
    // The signal mask also passes through execve.
    if (command.unblock_signals) sigprocmask(SIG_SETMASK, &none, nullptr);
    if (in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) fail(kRedirect);
    if (out_fd >= 0 && dup2(out_fd, STDOUT_FILENO) < 0) fail(kRedirect);
    // Comes after standard output was moved, so that standard error joins its new place and not
    // the old one.
    if (err_to_stdout && dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail(kRedirect);
    if (!err_to_stdout && err_fd >= 0 && dup2(err_fd, STDERR_FILENO) < 0) fail(kRedirect);
    // A relative program path with a slash is therefore resolved from `dir`, while relative output
    // paths were opened before the fork, from our own folder.
    if (dir != nullptr && chdir(dir) != 0) fail(kChdir);
    // Whatever else is open here, from any thread, stays with us.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    // Returns only on failure. On success the status pipe's write end closes by its close-on-exec
    // flag, and the parent reads end of file.
    execve(program->c_str(), argv.data(), envp.data());
    fail(kExec);
  }

  // With our own copy of the write end open, the read below would never see end of file.
  status_pipe->write.Reset();
  // The child's ends are closed here too: an output pipe reaches its end only when no writer is
  // left, including us.
  in.child.Reset();
  out->child.Reset();
  err->child.Reset();
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = read(status_pipe->read.Get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // A full record means the program never ran; the child is exiting by itself and is reaped here
  // so that no zombie stays.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    failed_errno = failure.error_number;
    if (failure.stage == kChdir) {
      return Errorf("chdir {}: {}", command.dir, std::strerror(failure.error_number));
    }
    if (failure.stage == kRedirect) return Errorf("dup2: {}", std::strerror(failure.error_number));
    return StartError(*program, failure.error_number);
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = command.own_group;
  child.in_ = std::move(in.ours);
  child.out_ = std::move(out->ours);
  child.err_ = std::move(err->ours);
  return child;
}

Child::~Child() {
  // A child that was neither waited for nor released is killed and reaped, so leaving its scope
  // ends the program. Release is the way to let it run on.
  if (pid_ > 0) Kill();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) Kill();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

void Child::Signal(int signal) const {
  if (pid_ <= 0) return;
  // A negative number addresses the whole group: for pid 500, kill(-500) also reaches what the
  // program started in its group.
  kill(own_group_ ? -pid_ : pid_, signal);
}

Exit Child::Wait() {
  if (pid_ <= 0) return {};
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  do {
    done = wait4(pid_, &status, 0, &usage);
  } while (done < 0 && errno == EINTR);
  // Cleared even when the wait failed: the system may give the number of a reaped process to a new
  // one, which must not be signalled.
  pid_ = -1;
  if (done < 0) return {};
  return ExitFrom(status, usage);
}

std::optional<Exit> Child::TryWait() {
  if (pid_ <= 0) return Exit{};
  int status = 0;
  rusage usage{};
  pid_t done = wait4(pid_, &status, WNOHANG, &usage);
  // Zero means it is still running; an interrupted call counts the same and is left to the next
  // try.
  if (done == 0 || (done < 0 && errno == EINTR)) return std::nullopt;
  pid_ = -1;
  if (done < 0) return Exit{};
  return ExitFrom(status, usage);
}

std::optional<Exit> Child::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so a limit of 0 still looks once. With 25 ms the checks come at
    // about 0, 10, 20 and 30 ms, so the answer can be some milliseconds late.
    if (auto exit = TryWait()) return exit;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Exit Child::Kill() {
  Signal(SIGKILL);
  return Wait();
}

// From here on the caller has to reap the process, and the destructor leaves it alone.
pid_t Child::Release() { return std::exchange(pid_, -1); }

Error Run(const Command& command, RunResult& result) {
  result = {};
  auto started = Child::Start(command, &result.start_errno);
  if (!started) return started.error();
  Child& child = *started;
  if (command.started) command.started(child.Pid());

  std::optional<SigpipeBlock> sigpipe_block;
  if (child.Stdin()) {
    sigpipe_block.emplace();
    // A blocking write of a large input could stall while the program itself waits for us to empty
    // its output pipe.
    fcntl(child.Stdin().Get(), F_SETFL, fcntl(child.Stdin().Get(), F_GETFL) | O_NONBLOCK);
    // Closing at once gives the program end of file instead of a read that never returns.
    if (command.input.empty()) child.Stdin().Reset();
  }
  const auto start = std::chrono::steady_clock::now();
  auto last_output = start;
  // With nothing to check for, poll may wait without a limit instead of waking every 50 ms.
  const bool watched =
      command.ctx != nullptr || command.timeout.has_value() || command.idle_limit.has_value();
  Error why_killed;
  std::optional<Exit> exit;
  std::size_t written = 0;
  std::array<char, 65536> buffer{};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // After the kill the limits are no longer tested, so the first reason found is the one
    // returned.
    if (!result.killed) {
      if (command.ctx != nullptr && command.ctx->Cancelled()) {
        why_killed = Errorf("context canceled");
      } else if (command.timeout && now - start >= *command.timeout) {
        why_killed = Errorf("context deadline exceeded");
      } else if (command.idle_limit && now - last_output >= *command.idle_limit) {
        why_killed =
            Errorf("no output for {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(*command.idle_limit).count());
      }
      if (why_killed) {
        child.Signal(SIGKILL);
        result.killed = true;
      }
    }
    if (result.killed) {
      // What the program left behind may hold its pipes open for long; once
      // the program itself is gone the run is over.
      exit = child.TryWait();
      if (exit) break;
    }
    if (!child.Stdin() && !child.Stdout() && !child.Stderr()) {
      // Closed pipes do not mean the program has ended. Unwatched, the blocking Wait after the
      // loop is enough; watched, the wait goes on in slices so that the limits still apply.
      if (!watched) break;
      if ((exit = child.WaitFor(std::chrono::milliseconds(kPollSliceMs)))) break;
      continue;
    }
    // A closed stream gives -1 here, which poll skips, leaving its revents at 0.
    std::array<pollfd, 3> polls = {pollfd{child.Stdout().Get(), POLLIN, 0},
                                   pollfd{child.Stderr().Get(), POLLIN, 0},
                                   pollfd{child.Stdin().Get(), POLLOUT, 0}};
    int ready = poll(polls.data(), polls.size(), watched ? kPollSliceMs : -1);
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the checks at the top.
    if (ready <= 0) continue;
    if (polls[2].revents != 0) {
      ssize_t count = write(child.Stdin().Get(), command.input.data() + written,
                            command.input.size() - written);
      if (count > 0) written += static_cast<std::size_t>(count);
      // EAGAIN and EINTR only mean trying again later. Another error, such as EPIPE from a program
      // that closed its input, ends the writing just as the last byte does.
      if ((count < 0 && errno != EAGAIN && errno != EINTR) || written == command.input.size()) {
        child.Stdin().Reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? child.Stdout() : child.Stderr();
      ssize_t count = read(fd.Get(), buffer.data(), buffer.size());
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is end of file; closing the stream takes it out of the next poll.
      if (count <= 0) {
        fd.Reset();
        continue;
      }
      last_output = std::chrono::steady_clock::now();
      (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
  // Closed before the wait, so a program still writing cannot block on a full pipe that nobody
  // reads any more.
  child.Stdin().Reset();
  child.Stdout().Reset();
  child.Stderr().Reset();
  result.exit = exit ? *exit : child.Wait();
  // Empty unless the run was killed. A non-zero exit is no error at this level; callers find it in
  // result.exit, next to the output read so far.
  return why_killed;
}

}  // namespace vyra::sys
