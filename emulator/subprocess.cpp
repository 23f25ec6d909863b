#include "emulator/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>

namespace vyra::emulator {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int* out() { return &fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Everything a posix_spawn needs that must outlive the call.
class SpawnSetup {
 public:
  explicit SpawnSetup(const Invocation& invocation) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    // The emulator blocks its stop signals in every thread and may ignore
    // others; a child must start with the defaults, or SIGTERM never stops it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    for (const auto& arg : invocation.argv) argv_.push_back(const_cast<char*>(arg.c_str()));
    argv_.push_back(nullptr);
    for (const auto& [name, value] : invocation.env) env_text_.push_back(name + "=" + value);
    for (auto& entry : env_text_) env_.push_back(entry.data());
    env_.push_back(nullptr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  void NewProcessGroup() {
    flags_ |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes_, 0);
  }

  Result<pid_t> Spawn(const Invocation& invocation) {
    // posix_spawnp would search the emulator's PATH, not the child's.
    auto program =
        FindProgram(invocation.argv.empty() ? "" : invocation.argv[0],
                    invocation.env.count("PATH") ? invocation.env.at("PATH") : SystemPath());
    if (!program) return program.error();
    if (!invocation.cwd.empty())
      posix_spawn_file_actions_addchdir_np(&actions_, invocation.cwd.c_str());
    // Sockets and files of the emulator stay with it.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags_));
    pid_t pid = 0;
    int rc =
        posix_spawn(&pid, program->c_str(), &actions_, &attributes_, argv_.data(), env_.data());
    if (rc != 0) return Errorf("starting {}: {}", *program, std::strerror(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  int flags_ = 0;
  std::vector<char*> argv_;
  std::vector<std::string> env_text_;
  std::vector<char*> env_;
};

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end
// the emulator; this thread holds it blocked and discards one that arrived.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{};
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

}  // namespace

Result<std::string> FindProgram(const std::string& name, const std::string& path) {
  if (name.empty()) return Errorf("no program to run");
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      struct stat info {};
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return Errorf("exec: \"{}\": executable file not found in $PATH", name);
}

std::string SystemPath() { return "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"; }

Result<SubprocessResult> RunSubprocess(const Invocation& invocation) {
  std::array<Fd, 2> in;
  std::array<Fd, 2> out;
  std::array<Fd, 2> err;
  for (auto* pair : {&in, &out, &err}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
    *(*pair)[0].out() = fds[0];
    *(*pair)[1].out() = fds[1];
  }
  SpawnSetup setup(invocation);
  posix_spawn_file_actions_adddup2(setup.actions(), in[0].get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), out[1].get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err[1].get(), STDERR_FILENO);
  auto pid = setup.Spawn(invocation);
  in[0].Close();
  out[1].Close();
  err[1].Close();
  if (!pid) return pid.error();

  SigpipeBlock sigpipe_block;
  fcntl(in[1].get(), F_SETFL, O_NONBLOCK);
  if (invocation.input.empty()) in[1].Close();
  SubprocessResult result;
  std::size_t written = 0;
  std::array<char, 65536> buffer{};
  while (out[0].get() >= 0 || err[0].get() >= 0) {
    std::array<pollfd, 3> polls = {pollfd{out[0].get(), POLLIN, 0}, pollfd{err[0].get(), POLLIN, 0},
                                   pollfd{in[1].get(), POLLOUT, 0}};
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polls[2].revents != 0) {
      ssize_t count =
          write(in[1].get(), invocation.input.data() + written, invocation.input.size() - written);
      if (count > 0) written += static_cast<std::size_t>(count);
      if ((count < 0 && errno != EAGAIN && errno != EINTR) || written == invocation.input.size()) {
        in[1].Close();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].revents == 0) continue;
      Fd& fd = i == 0 ? out[0] : err[0];
      ssize_t count = read(fd.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        fd.Close();
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
  in[1].Close();
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = ExitCode(status);
  return result;
}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(const Invocation& invocation,
                                                                    const std::string& log_path) {
  auto program =
      FindProgram(invocation.argv.empty() ? "" : invocation.argv[0],
                  invocation.env.count("PATH") ? invocation.env.at("PATH") : SystemPath());
  if (!program) return program.error();
  // Everything the child needs is made before the fork: after it, in a
  // process with other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> args = invocation.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : invocation.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return Errorf("opening {}: {}", log_path, std::strerror(errno));
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    close(log);
    return Errorf("opening /dev/null: {}", std::strerror(errno));
  }

  std::unique_ptr<BackgroundProcess> process(new BackgroundProcess());
  std::promise<int> started;  // the pid, or -errno
  auto started_pid = started.get_future();
  process->waiter_ = std::thread([&, self = process.get()] {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(null, STDIN_FILENO);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      close_range(STDERR_FILENO + 1, ~0U, 0);
      execve(program->c_str(), argv.data(), envp.data());
      _exit(127);
    }
    started.set_value(pid < 0 ? -errno : pid);
    if (pid > 0) self->Wait(pid);
  });
  int pid = started_pid.get();
  close(log);
  close(null);
  if (pid < 0) {
    process->waiter_.join();
    return Errorf("starting {}: {}", *program, std::strerror(-pid));
  }
  process->pid_ = pid;
  return process;
}

void BackgroundProcess::Wait(pid_t pid) {
  // Noted before the reaping, under the lock Stop signals under: Stop never
  // signals a process group whose leader's id may have been reused.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ended_.notify_all();
}

std::optional<int> BackgroundProcess::ExitCode() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

void BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (!waiter_.joinable()) return;
  std::unique_lock lock(mutex_);
  if (!exit_code_) {
    kill(-pid_, SIGTERM);
    if (!ended_.wait_for(lock, grace, [this] { return exit_code_.has_value(); })) {
      kill(-pid_, SIGKILL);
      ended_.wait(lock, [this] { return exit_code_.has_value(); });
    }
  }
  lock.unlock();
  waiter_.join();
}

Error SubprocessError(const Invocation& invocation, const SubprocessResult& result) {
  std::string text = result.err.empty() ? result.out : result.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // "git init", not "git --git-dir=... init".
  std::string program = invocation.argv.empty() ? "" : invocation.argv[0];
  for (std::size_t i = 1; i < invocation.argv.size(); ++i) {
    if (!invocation.argv[i].empty() && invocation.argv[i][0] != '-') {
      if (program == "git") program += " " + invocation.argv[i];
      break;
    }
  }
  if (text.empty()) return Errorf("{} exited with status {}", program, result.exit_code);
  return Errorf("{} exited with status {}: {}", program, result.exit_code, text);
}

}  // namespace vyra::emulator
