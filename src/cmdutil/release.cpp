/*
 * Holds steps that release commands share: choosing the resource path, making the git handle for
 * its repository, checking that repository, and telling the user about uncommitted files, pushed
 * tags and ignored flags. RepoAccessFrom takes from the factory what RepoHandle needs, and the
 * handle can then go to CheckRepository or WarnUncommitted. The checks return errors that stop the
 * caller, while the Warn and Announce functions only print.
 */
#include "cmdutil/release.h"

#include <algorithm>
#include <filesystem>

#include "util/text.h"

namespace vyra::cmdutil {
namespace {

// The dark grey background that marks a command to type.
constexpr int kSnippetBackground = 100;

}  // namespace

Result<resource::PathRdr> ArgumentOrDefault(settings::Config& config, console::Console& console,
                                            const std::vector<std::string>& args,
                                            std::string_view announcement) {
  // Just the first argument is looked at, and nothing is announced, since the user typed it. The
  // stored default is not read on this path, so an unparsable default cannot fail a call that
  // names its resource.
  if (!args.empty()) return resource::ParsePath(args.front());
  auto fallback = resource::ParsePath(config.DefaultNeuron());
  if (!fallback) return fallback.error();
  auto chosen = resource::ParseArgsWithDefaults(args, *fallback);
  if (!chosen) return chosen.error();
  // Announced because the user named nothing and should see what the command is about to act on.
  console.Info().Println(announcement, chosen->Path());
  return chosen;
}

RepoAccess RepoAccessFrom(const Factory& factory) {
  return {factory.home, factory.endpoints.ca_file};
}

git::Config RepoHandle(const RepoAccess& access, std::string path, std::string email) {
  git::Config handle;
  handle.path = std::move(path);
  handle.email = std::move(email);
  handle.home_dir = access.home;
  handle.ca_file = access.ca_file;
  handle.address_setting = "VYRA_CSR_SSH_HOST";
  return handle;
}

void PrintPullHint(console::Console& console, const std::string& dir) {
  console.Hint().Printfln(
      "Make sure to pull changes in {} and resolve any potential conflicts before continuing", dir);
}

// Existence is checked first, as only a local repository can be compared with its remote. On
// failure the spinner is marked before any hint is printed; on success it is left as it was for
// the caller to finish.
Error CheckRepository(const Context& ctx, git::Config& handle, std::string_view get_argument,
                      console::Spinner& spinner, console::Console& console) {
  if (Error missing = handle.ValidateRepoExistsLocally(ctx)) {
    spinner.FailMark();
    // A dot marks a product: "shop.web" is advised to fetch the build repository, "shop" the
    // definitions repository.
    const bool product = get_argument.find('.') != std::string_view::npos;
    return missing.WithHint(
        fmt::format("Run `{}` first to fetch the {} repository of {}",
                    console.Paint(fmt::format("vyra get {}", get_argument), kSnippetBackground),
                    product ? "build" : "definitions", get_argument));
  }
  if (Error behind = handle.CheckUpToDate()) {
    spinner.FailMark();
    PrintPullHint(console, handle.path);
    return behind;
  }
  return {};
}

// Returns the failure in each case, so the caller still stops. A branch behind its remote gets a
// hint but stays unmarked, leaving the error for the caller to show; untracked files are printed
// here and marked, so that they are not shown twice.
Error ExplainTagFailure(const Error& failure, const std::string& dir, console::Console& console) {
  if (failure.Is(ErrorKind::kBehindRemote)) {
    PrintPullHint(console, dir);
    return failure;
  }
  if (failure.Is(ErrorKind::kUntrackedFiles)) {
    console.Error().Println(PrintablePeerText(failure.Text()));
    console.Hint().Println(
        "Add files to version control or delete files before performing operation");
    // Nothing was released: the run fails, its lines already shown.
    return failure.MarkReported();
  }
  return failure;
}

void WarnUncommitted(const Context& ctx, git::Config& repo, const std::string& folder,
                     bool name_dockerfiles, console::Console& console) {
  namespace fs = std::filesystem;
  // Works on the text of the paths without touching the disk: "/w/repo/svc/./a" in "/w/repo" gives
  // "svc/a", and the repository's root gives ".".
  const std::string inside = fs::path(folder)
                                 .lexically_normal()
                                 .lexically_relative(fs::path(repo.path).lexically_normal())
                                 .generic_string();
  // Empty means the two paths have no relative form, as when one is absolute and the other is not;
  // a leading ".." means the folder lies outside the repository.
  if (inside.empty() || inside.rfind("..", 0) == 0) return;
  auto statuses = repo.GetFolderStatus(ctx, inside);
  // A status that cannot be read is passed over in silence, because this function only advises and
  // must not hold up a release.
  if (!statuses || statuses->empty()) return;

  std::string dockerfiles;
  // Cut from the names shown: with "svc/", "svc/a/Dockerfile" is listed as "a/Dockerfile". The cut
  // is capped at the path's length, since substr throws when it starts past the end.
  const std::string prefix = inside == "." ? "" : inside + "/";
  for (const git::FileStatus& status : *statuses) {
    const std::string_view path = status.path;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Untracked, or only staged as new: the tagged commit has no such file,
    // though the build counts it.
    const bool absent = status.worktree == '?' || (status.staging == 'A' && status.worktree != 'D');
    // A file staged as new but deleted again from the worktree is not counted as absent from the
    // commit: there is no file left for a build to pick up. The name must match exactly, so
    // "Dockerfile.dev" is not listed.
    if (!name_dockerfiles || name != "Dockerfile" || !absent) continue;
    if (!dockerfiles.empty()) dockerfiles += ", ";
    // Names in the worktree may have come from anywhere.
    dockerfiles += PrintablePeerText(path.substr(std::min(prefix.size(), path.size())));
  }
  // Counts each reported entry, not just the Dockerfiles named at the end of the line.
  const std::size_t count = statuses->size();
  std::string line =
      count == 1 ? fmt::format(
                       "1 file under {} is not committed; the release tags the last commit "
                       "without it",
                       folder)
                 : fmt::format(
                       "{} files under {} are not committed; the release tags the last commit "
                       "without them",
                       count, folder);
  if (!dockerfiles.empty()) line += " (Dockerfiles not in that commit: " + dockerfiles + ")";
  console.Warning().Println(line);
}

void AnnouncePushedTag(console::Console& console, std::string_view tag, std::string_view where) {
  console.Info().Printfln("Pushed tag {} to {}", tag, where);
}

void WarnIgnoredFlag(console::Console& console, std::string_view flag, std::string_view what) {
  // Without `what` the sentence covers the flag as a whole; with "--x" and "a product" it reads
  // "--x has no effect on a product and is ignored".
  if (what.empty()) {
    console.Warning().Printfln("{} has no effect and is ignored", flag);
  } else {
    console.Warning().Printfln("{} has no effect on {} and is ignored", flag, what);
  }
}

}  // namespace vyra::cmdutil
