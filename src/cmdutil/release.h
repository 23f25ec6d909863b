#ifndef VYRA_CMDUTIL_RELEASE_H_
#define VYRA_CMDUTIL_RELEASE_H_

// What define, build and deploy share: the argument or the configured
// default microservice, repository handles, what is said around a release
// tag, and the note on flags that are accepted but do nothing.

#include <string>
#include <string_view>
#include <vector>

#include "cmdutil/factory.h"
#include "console/console.h"
#include "console/spinner.h"
#include "git/repo.h"
#include "resource/path.h"
#include "settings/config.h"
#include "util/error.h"

namespace vyra::cmdutil {

// The first positional argument parsed, or, without one, the configured
// default microservice, announced with `announcement` and the path.
Result<resource::PathRdr> ArgumentOrDefault(
    settings::Config& config, console::Console& console, const std::vector<std::string>& args,
    std::string_view announcement = "Defaulting to arguments: ");

// Where repository handles find the SSH key and the extra trusted roots.
struct RepoAccess {
  std::string home;     // holding .ssh/vyra_build and .ssh/known_hosts
  std::string ca_file;  // extra roots for HTTPS remotes
};

// The factory's home folder and extra roots.
RepoAccess RepoAccessFrom(const Factory& factory);

git::Config RepoHandle(const RepoAccess& access, std::string path, std::string email);

// "Make sure to pull changes in <dir> and resolve ..." as a hint.
void PrintPullHint(console::Console& console, const std::string& dir);

// Checks that the repository at `handle.path` is there and not behind its
// remote. A failure shows the spinner's failure mark (and the pull hint when
// the branch is behind) and is returned. `get_argument` is what `vyra get`
// fetches the repository with: an organisation for its definitions, a
// product for its build repository; a missing repository's error names it
// in its hint.
Error CheckRepository(const Context& ctx, git::Config& handle, std::string_view get_argument,
                      console::Spinner& spinner, console::Console& console);

// Before a release tag: one warning line when files under `folder` (a folder
// inside the repository of `repo`) are changed, staged or untracked, since
// the tag holds only the last commit. With `name_dockerfiles` it also names
// the Dockerfiles that commit lacks. Nothing is printed for a clean folder,
// nor when its status cannot be read: the release goes on either way.
void WarnUncommitted(const Context& ctx, git::Config& repo, const std::string& folder,
                     bool name_dockerfiles, console::Console& console);

// The line after a release tag was pushed; `where` names the repositories.
void AnnouncePushedTag(console::Console& console, std::string_view tag, std::string_view where);

// "<flag> has no effect[ on <what>] and is ignored" as a warning: for flags
// kept so that scripts passing them still run.
void WarnIgnoredFlag(console::Console& console, std::string_view flag, std::string_view what = "");

// Explains a failed release tag on the repository at `dir` after the
// spinner's failure mark: a branch behind its remote gets the pull hint,
// untracked files an error line and a hint. Returns what the command returns:
// the error, or nothing for untracked files, which end it quietly.
Error ExplainTagFailure(const Error& failure, const std::string& dir, console::Console& console);

}  // namespace vyra::cmdutil

#endif  // VYRA_CMDUTIL_RELEASE_H_
