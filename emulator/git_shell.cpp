/*
 * Holds the rules and wire formats behind the forced SSH command, without doing any input or
 * output itself. ParseGitShellCommand reduces the client's text to a service and two checked
 * names, and GitServiceInvocation turns those into arguments and an environment. The names must
 * pass IsRepoNamePart before RepoPathUnder joins them, since the join checks nothing. The rest
 * names the fault switch files, translates fault words and builds or reads the packet lines used
 * to refuse a push.
 */
#include "emulator/git_shell.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vyra::emulator {
namespace {

constexpr std::size_t kMaxNamePart = 100;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Error Refused(std::string_view command) {
  return Errorf(
      "refused '{}': this host runs only git-upload-pack and git-receive-pack on "
      "'/p/<project>/r/<repository>'",
      command);
}

}  // namespace

bool IsRepoNamePart(std::string_view part) {
  // The empty case has to be ruled out first, because front() below needs at least one character.
  if (part.empty() || part.size() > kMaxNamePart) return false;
  if (!IsAlnum(part.front()) && part.front() != '_') return false;
  if (part.find("..") != std::string_view::npos) return false;
  // "/" is not in the set, so a name stays a single path component.
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string RepoPathUnder(const std::string& git_root, const std::string& project,
                          const std::string& repo) {
  return git_root + "/p/" + project + "/r/" + repo;
}

// Strips the command from the left, and any deviation is refused. "git-upload-pack
// '/p/acme/r/proto'" leaves the quoted path, then "acme/r/proto", then project "acme" and repo
// "proto".
Result<GitShellCommand> ParseGitShellCommand(std::string_view command) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPrograms = {{
      {"git-upload-pack ", "upload-pack"},
      {"git-receive-pack ", "receive-pack"},
      {"git upload-pack ", "upload-pack"},
      {"git receive-pack ", "receive-pack"},
  }};
  GitShellCommand parsed;
  std::string_view rest;
  for (const auto& [prefix, service] : kPrograms) {
    // The prefixes end in a blank, so a longer program name such as "git-upload-packs" does not
    // match. substr shortens itself for commands shorter than the prefix.
    if (command.substr(0, prefix.size()) == prefix) {
      parsed.service = service;
      rest = command.substr(prefix.size());
      break;
    }
  }
  if (parsed.service.empty()) return Refused(command);
  // The path in single quotes, as git quotes it; the names allow no quote,
  // so there is nothing to unescape.
  if (rest.size() < 2 || rest.front() != '\'' || rest.back() != '\'') return Refused(command);
  std::string_view path = rest.substr(1, rest.size() - 2);
  constexpr std::string_view kProjects = "/p/";
  constexpr std::string_view kRepos = "/r/";
  if (path.substr(0, kProjects.size()) != kProjects) return Refused(command);
  path.remove_prefix(kProjects.size());
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return Refused(command);
  std::string_view project = path.substr(0, slash);
  // The slash stays in `path` so that "/r/" can be matched whole.
  path.remove_prefix(slash);
  if (path.substr(0, kRepos.size()) != kRepos) return Refused(command);
  std::string_view repo = path.substr(kRepos.size());
  // The repo is all that remains, so extra segments as in "proto/x" fail here on the slash.
  if (!IsRepoNamePart(project) || !IsRepoNamePart(repo)) return Refused(command);
  parsed.project = project;
  parsed.repo = repo;
  return parsed;
}

std::string CutPushesMarkerPath(const std::string& data_dir) {
  return data_dir + "/cut-git-pushes";
}

std::string SessionFaultPath(const std::string& data_dir) {
  return data_dir + "/git-session-fault";
}

namespace {

constexpr std::array<std::pair<SessionFault, std::string_view>, 4> kFaultWords = {{
    {SessionFault::kErrorLine, "error-line"},
    {SessionFault::kErrorStream, "error-stream"},
    {SessionFault::kStall, "stall"},
    {SessionFault::kRejectPushes, "reject-pushes"},
}};

}  // namespace

std::string_view SessionFaultWord(SessionFault fault) {
  for (const auto& [known, word] : kFaultWords) {
    if (known == fault) return word;
  }
  // "none" is not in the table, so ParseSessionFault reads it back as kNone.
  return "none";
}

SessionFault ParseSessionFault(std::string_view word) {
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.remove_suffix(1);
  for (const auto& [fault, known] : kFaultWords) {
    if (known == word) return fault;
  }
  return SessionFault::kNone;
}

std::string PktLine(std::string_view payload) {
  // The length counts its own four digits: "unpack ok\n" has 10 bytes, so the line starts with
  // 000e. Four digits reach ffff, which limits the payload to 65531 bytes.
  return fmt::format("{:04x}{}", payload.size() + 4, payload);
}

std::string PushedReference(std::string_view command) {
  // Drops the capabilities after the NUL. Without one, find gives npos and the whole text is kept.
  command = command.substr(0, command.find('\0'));
  while (!command.empty() && command.back() == '\n') command.remove_suffix(1);
  // Two object names of 40 hex digits, each followed by a blank.
  constexpr std::size_t kNames = 2 * 41;
  // The old hash fills 0 to 39 and the new one 41 to 80, with blanks at 40 and 81, so the
  // reference starts at 82 and must not be empty.
  if (command.size() <= kNames || command[40] != ' ' || command[81] != ' ') return "";
  return std::string(command.substr(kNames));
}

std::string RefusalReport(const std::vector<std::string>& references, std::string_view reason) {
  std::string report = PktLine("unpack ok\n");
  for (const auto& reference : references) {
    report += PktLine(fmt::format("ng {} {}\n", reference, reason));
  }
  // "0000" is the flush packet that ends the report.
  return report + "0000";
}

std::string EmptyPushAdvertisement() {
  // With no reference to carry the capabilities, git uses a zero hash and the name
  // "capabilities^{}". The NUL is added as a string of its own because inside the literal it would
  // end the text.
  return PktLine(std::string(40, '0') + " capabilities^{}" + std::string(1, '\0') +
                 "report-status delete-refs ofs-delta\n") +
         "0000";
}

Invocation GitServiceInvocation(const GitShellCommand& command, const std::string& git_root,
                                std::string_view git_protocol) {
  Invocation invocation;
  invocation.argv = {"git", command.service};
  // Only the named folder, never <folder>/.git or <folder>.git.
  if (command.service == "upload-pack") invocation.argv.push_back("--strict");
  // The path must stay the last argument: the forced command's main takes it from argv.back() to
  // check that the repository exists.
  invocation.argv.push_back(RepoPathUnder(git_root, command.project, command.repo));
  invocation.env = {{"PATH", SystemPath()},
                    {"HOME", git_root},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                    {"LC_ALL", "C"}};
  // "version=2", possibly several such settings joined by ":".
  bool plain = !git_protocol.empty() && git_protocol.size() <= 100 &&
               std::all_of(git_protocol.begin(), git_protocol.end(), [](char c) {
                 return IsAlnum(c) || c == '=' || c == ':' || c == '.' || c == '_' || c == '-';
               });
  // Any other value is dropped without an error, and git runs as if the client had named no
  // protocol.
  if (plain) invocation.env["GIT_PROTOCOL"] = std::string(git_protocol);
  return invocation;
}

}  // namespace vyra::emulator
