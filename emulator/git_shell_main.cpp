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
#include "util/file_text.h"
#include "util/sys/subprocess.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "vyra-git-shell: %s\n", message.c_str());
  return 1;
}

// Runs receive-pack with its input passed through this process, and cuts the
// session as soon as the client's pack begins: the client has sent its
// reference updates and sees the connection drop mid-push, and receive-pack
// dies before it has a whole pack to apply.
int CutPush(const std::string& git, const vyra::emulator::Invocation& invocation) {
  vyra::sys::Command command{.argv = invocation.argv,
                             .program = git,
                             .inherit_env = false,
                             .in = vyra::sys::Input::kPipe,
                             .out = vyra::sys::Output::kInherit,
                             .err = vyra::sys::Output::kInherit};
  command.env.assign(invocation.env.begin(), invocation.env.end());
  auto child = vyra::sys::Child::Start(command);
  if (!child) return Fail(child.error().Text());
  const int input = child->Stdin().Get();
  std::string seen;
  std::size_t forwarded = 0;
  char buffer[4096];
  while (true) {
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
    std::size_t pack = seen.find("PACK");
    std::size_t limit = pack == std::string::npos ? seen.size() : pack + 4;
    if (write(input, seen.data() + forwarded, limit - forwarded) < 0) break;
    forwarded = limit;
    if (pack != std::string::npos) break;
  }
  child->Kill();
  return Fail("the connection was cut in the middle of the push");
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadExactly(std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(STDIN_FILENO, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the client's input until it closes it: the session stays open and
// every byte sent is taken, but nothing is answered.
int SwallowInput() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
  }
}

// A receive-pack that refuses every reference the client names. The report
// goes out as soon as the commands are read, and the pack is taken and
// dropped, so the client never has its writes refused.
int RejectPushes() {
  if (!WriteAll(STDOUT_FILENO, vyra::emulator::EmptyPushAdvertisement())) return 1;
  std::vector<std::string> references;
  for (;;) {
    std::string length;
    if (!ReadExactly(length, 4)) return Fail("the client left before its commands ended");
    const unsigned long size = std::strtoul(length.c_str(), nullptr, 16);
    if (size == 0) break;
    std::string command;
    if (size < 4 || !ReadExactly(command, size - 4)) return Fail("malformed command");
    std::string reference = vyra::emulator::PushedReference(command);
    if (!reference.empty()) references.push_back(std::move(reference));
  }
  WriteAll(STDOUT_FILENO, vyra::emulator::RefusalReport(references, vyra::emulator::kHostileText));
  return SwallowInput();
}

// Plays the hostile host named by the session fault switch; -1 when none is on
// for this service.
int Misbehave(vyra::emulator::SessionFault fault, const std::string& service) {
  using vyra::emulator::SessionFault;
  switch (fault) {
    case SessionFault::kErrorLine:
      WriteAll(STDOUT_FILENO,
               vyra::emulator::PktLine("ERR " + std::string(vyra::emulator::kHostileText)));
      return 1;
    case SessionFault::kErrorStream:
      WriteAll(STDERR_FILENO, std::string(vyra::emulator::kHostileText) + "\n");
      return 1;
    case SessionFault::kStall:
      return SwallowInput();
    case SessionFault::kRejectPushes:
      return service == "receive-pack" ? RejectPushes() : -1;
    case SessionFault::kNone:
      break;
  }
  return -1;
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
  if (auto fault = vyra::ReadFileText(SessionFaultPath(argv[1]))) {
    int status = Misbehave(ParseSessionFault(*fault), command->service);
    if (status >= 0) return status;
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
    return CutPush(*git, invocation);
  }
  execve(git->c_str(), args.data(), env.data());
  return Fail("running " + *git + ": " + std::strerror(errno));
}
