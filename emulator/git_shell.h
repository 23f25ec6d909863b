#ifndef VYRA_EMULATOR_GIT_SHELL_H_
#define VYRA_EMULATOR_GIT_SHELL_H_

// The command the SSH host forces on every session: it lets a client run
// git-upload-pack or git-receive-pack on one repository of the data dir and
// nothing else.

#include <string>
#include <string_view>
#include <vector>

#include "emulator/subprocess.h"
#include "util/error.h"

namespace vyra::emulator {

// Whether `part` may be a project or repository name in a repository path:
// letters, digits, ".", "_" and "-", starting with a letter, digit or "_",
// at most 100 characters, with no "..". Nothing in it can climb out of the
// repository folder or read as an option.
bool IsRepoNamePart(std::string_view part);

// "<git_root>/p/<project>/r/<repo>"; both names must pass IsRepoNamePart.
std::string RepoPathUnder(const std::string& git_root, const std::string& project,
                          const std::string& repo);

struct GitShellCommand {
  std::string service;  // "upload-pack" or "receive-pack"
  std::string project;
  std::string repo;
};

// Reads the command a client asked for (SSH_ORIGINAL_COMMAND): exactly
// "git-upload-pack '/p/<project>/r/<repo>'", the same with
// git-receive-pack, or "git upload-pack ..." / "git receive-pack ...".
Result<GitShellCommand> ParseGitShellCommand(std::string_view command);

// The git program the forced command runs for `command` against the
// repositories under `git_root`, and its environment: the emulator's own
// fixed one, plus `git_protocol` (the client's GIT_PROTOCOL) when it is a
// plain value.
// The file whose presence in the data dir makes the forced command cut
// every push (the `cut_git_pushes` fault switch).
std::string CutPushesMarkerPath(const std::string& data_dir);

// How every session misbehaves under the `git_host_fault` switch; see
// control.proto.
enum class SessionFault { kNone, kErrorLine, kErrorStream, kStall, kRejectPushes };

// The file in the data dir that names the active SessionFault in one word;
// without it every session behaves.
std::string SessionFaultPath(const std::string& data_dir);
std::string_view SessionFaultWord(SessionFault fault);
// kNone for a word that names no fault.
SessionFault ParseSessionFault(std::string_view word);

// What a hostile host's messages hold: a window title, a screen clear and a
// colour, each of which a terminal would obey.
inline constexpr std::string_view kHostileText =
    "\x1b]0;owned\x07\x1b[2J\x1b[31mrepository closed\x1b[0m";

// `payload` as one git packet line: its length, with the four digits, in hex.
std::string PktLine(std::string_view payload);

// The reference a receive-pack command line ("<old> <new> <ref>", the first
// one followed by "\0" and capabilities) updates; empty when it names none.
std::string PushedReference(std::string_view command);

// A receive-pack status report that unpacked the pack and refused each of
// `references` for `reason`.
std::string RefusalReport(const std::vector<std::string>& references, std::string_view reason);

// The listing a host with no references sends a pusher, offering the status
// report and no side band, so the report arrives as plain packet lines.
std::string EmptyPushAdvertisement();

Invocation GitServiceInvocation(const GitShellCommand& command, const std::string& git_root,
                                std::string_view git_protocol);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_GIT_SHELL_H_
