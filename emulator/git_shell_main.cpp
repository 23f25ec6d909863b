// vyra-git-shell DATA_DIR: the command the emulator's sshd forces on every
// session. It reads what the client asked for from SSH_ORIGINAL_COMMAND and
// replaces itself with git-upload-pack or git-receive-pack on one repository
// under DATA_DIR/git, or refuses.

#include <sys/stat.h>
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
  execve(git->c_str(), args.data(), env.data());
  return Fail("running " + *git + ": " + std::strerror(errno));
}
