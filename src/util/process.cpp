#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vyra {
namespace {

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

Error StartError(const std::string& program, int error_number) {
  if (error_number == ENOENT) {
    if (program.find('/') == std::string::npos) {
      return Errorf(ErrorKind::kProgramMissing, "exec: \"{}\": executable file not found in $PATH",
                    program);
    }
    return Errorf("fork/exec {}: no such file or directory", program);
  }
  return Errorf("fork/exec {}: {}", program, std::strerror(error_number));
}

}  // namespace

Result<std::optional<int>> StartAndWatch(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds wait) {
  if (argv.empty()) return Errorf("exec: no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The handler must not read the user's answers meant for us.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  auto pointers = ArgvPointers(argv);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return StartError(argv[0], rc);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
      return std::optional<int>(128 + WTERMSIG(status));
    }
    if (done < 0 && errno != EINTR) return std::optional<int>();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reap it whenever it ends so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return std::optional<int>();
}

Error StartDetached(const std::vector<std::string>& argv) {
  auto started = StartAndWatch(argv, std::chrono::milliseconds(0));
  return started ? Error() : started.error();
}

Error RunProgram(const Context& ctx, const std::vector<std::string>& argv, CommandOutput& result) {
  result = {};
  if (argv.empty()) return Errorf("exec: no command");
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // Its own process group lets a cancellation stop whatever it started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  auto pointers = ArgvPointers(argv);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return StartError(argv[0], rc);
  }

  bool killed = false;
  bool reaped = false;
  int status = 0;
  std::array<char, 4096> buffer{};
  for (;;) {
    if (!killed && ctx.Cancelled()) {
      kill(-pid, SIGKILL);
      killed = true;
    }
    if (killed) {
      // Children the program left behind may keep the pipe open for long;
      // once the program itself is gone the cancelled run is over.
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    int ready = poll(&poll_fd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t count = read(pipe_fds[0], buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.output.append(buffer.data(), static_cast<std::size_t>(count));
  }
  close(pipe_fds[0]);

  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return Errorf("context canceled");
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    if (result.exit_status != 0) return Errorf("exit status {}", result.exit_status);
    return {};
  }
  if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  }
  return {};
}

std::vector<std::string> ShellArgv(std::string_view system, std::string_view command_line) {
  if (system == "windows") return {"cmd", "/C", std::string(command_line)};
  return {"sh", "-c", std::string(command_line)};
}

Error RunBashCommand(const Context& ctx, std::string_view command_line, std::string& output) {
#ifdef _WIN32
  constexpr std::string_view kSystem = "windows";
#else
  constexpr std::string_view kSystem = "linux";
#endif
  CommandOutput result;
  Error error = RunProgram(ctx, ShellArgv(kSystem, command_line), result);
  output = std::move(result.output);
  return error;
}

}  // namespace vyra
