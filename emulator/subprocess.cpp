#include "emulator/subprocess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace vyra::emulator {
namespace {

// What every child of the emulator starts with: the environment built for it,
// and no signal blocked or ignored. The emulator blocks its stop signals in
// every thread and may ignore others; a child must start with the defaults,
// or SIGTERM never stops it.
Result<sys::Command> ChildCommand(const Invocation& invocation) {
  // Looked up on the child's PATH, not the emulator's.
  auto program =
      FindProgram(invocation.argv.empty() ? "" : invocation.argv[0],
                  invocation.env.count("PATH") ? invocation.env.at("PATH") : SystemPath());
  if (!program) return program.error();
  sys::Command command{.argv = invocation.argv,
                       .program = *program,
                       .inherit_env = false,
                       .dir = invocation.cwd,
                       .default_signals = sys::AllSignals(),
                       .unblock_signals = true};
  command.env.assign(invocation.env.begin(), invocation.env.end());
  return command;
}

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
  auto command = ChildCommand(invocation);
  if (!command) return command.error();
  command->in = sys::Input::kText;
  command->input = invocation.input;
  sys::RunResult run;
  if (Error error = sys::Run(*command, run)) {
    if (run.start_errno == 0) return error;
    return Errorf("starting {}: {}", command->program, std::strerror(run.start_errno));
  }
  SubprocessResult result;
  result.exit_code = run.exit.ShellCode();
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  return result;
}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(const Invocation& invocation,
                                                                    const std::string& log_path) {
  auto command = ChildCommand(invocation);
  if (!command) return command.error();
  command->own_group = true;
  command->parent_death_signal = SIGTERM;
  command->out = sys::Output::kAppend;
  command->out_path = log_path;
  command->err = sys::Output::kStdout;

  std::unique_ptr<BackgroundProcess> process(new BackgroundProcess());
  std::promise<Result<pid_t>> started;
  auto started_pid = started.get_future();
  // The thread starts the program so the parent-death signal follows it.
  process->waiter_ = std::thread([&, self = process.get()] {
    int start_errno = 0;
    auto child = sys::Child::Start(*command, &start_errno);
    if (!child) {
      started.set_value(start_errno == 0 ? child.error()
                                         : Errorf("starting {}: {}", command->program,
                                                  std::strerror(start_errno)));
      return;
    }
    started.set_value(child->Pid());
    self->Wait(*child);
  });
  auto pid = started_pid.get();
  if (!pid) {
    process->waiter_.join();
    return pid.error();
  }
  process->pid_ = *pid;
  return process;
}

void BackgroundProcess::Wait(sys::Child& child) {
  const pid_t pid = child.Pid();
  // Noted before the reaping, under the lock Stop signals under: Stop never
  // signals a process group whose leader's id may have been reused.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  child.Wait();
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
