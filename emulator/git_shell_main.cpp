// vyra-git-shell DATA_DIR: the command the emulator's sshd forces on every
// session. It reads what the client asked for from SSH_ORIGINAL_COMMAND and
// replaces itself with git-upload-pack or git-receive-pack on one repository
// under DATA_DIR/git, or refuses.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/git_shell.h"
#include "emulator/subprocess.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "vyra-git-shell: %s\n", message.c_str());
  return 1;
}

// Runs receive-pack with its input passed through this process, and cuts the
// session as soon as the client's pack begins: the client has sent its
// reference updates and sees the connection drop mid-push, and receive-pack
// dies before it has a whole pack to apply.
int CutPush(const std::string& git, std::vector<char*>& args, std::vector<char*>& env) {
  int input[2];
  if (pipe(input) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t child = fork();
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    close(input[1]);
    execve(git.c_str(), args.data(), env.data());
    _exit(127);
  }
  close(input[0]);
  std::string seen;
  std::size_t forwarded = 0;
  char buffer[4096];
  while (true) {
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
    std::size_t pack = seen.find("PACK");
    std::size_t limit = pack == std::string::npos ? seen.size() : pack + 4;
    if (write(input[1], seen.data() + forwarded, limit - forwarded) < 0) break;
    forwarded = limit;
    if (pack != std::string::npos) break;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return Fail("the connection was cut in the middle of the push");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vyra::emulator;  // NOLINT(google-build-using-namespace)
  if (argc != 2 || argv[1][0] != '/') return Fail("usage: vyra-git-shell DATA_DIR");
  const char* original = std::getenv("SSH_ORIGINAL_COMMAND");
  if (original == nullptr) return Fail("this host serves git only; there is no shell");
  auto command = ParseGitShellCommand(original);
  if (!command) return Fail(command.error().Text());

  const char* protocol = std::getenv("GIT_PROTOCOL");
  Invocation invocation = GitServiceInvocation(*command, std::string(argv[1]) + "/git",
                                               protocol == nullptr ? "" : protocol);
  const std::string& repository = invocation.argv.back();
  struct stat info {};
  if (stat((repository + "/HEAD").c_str(), &info) != 0) {
    return Fail("repository '/p/" + command->project + "/r/" + command->repo + "' does not exist");
  }
  auto git = FindProgram("git", invocation.env["PATH"]);
  if (!git) return Fail(git.error().Text());

  std::vector<char*> args;
  for (auto& arg : invocation.argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : invocation.env) env_text.push_back(name + "=" + value);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  struct stat marker {};
  if (command->service == "receive-pack" &&
      stat(CutPushesMarkerPath(argv[1]).c_str(), &marker) == 0) {
    return CutPush(*git, args, env);
  }
  execve(git->c_str(), args.data(), env.data());
  return Fail("running " + *git + ": " + std::strerror(errno));
}
