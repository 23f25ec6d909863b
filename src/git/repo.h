#ifndef VYRA_GIT_REPO_H_
#define VYRA_GIT_REPO_H_

// The one place that touches git: clone, pull, worktree status, the up-to-date
// check, release tags and pushes, on libgit2. SSH traffic runs OpenSSH's `ssh`
// with our key and the user's known hosts (see ssh_transport.h), so it works
// with servers that refuse SHA-1 RSA signatures.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "git/ssh_transport.h"
#include "util/context.h"
#include "util/environment.h"
#include "util/error.h"

struct git_repository;

namespace vyra::git {

// What CommitRepo does: optionally stage and commit, then tag HEAD and push
// the tag, or push the branches when no tag is named.
struct CommitConfig {
  bool commit = false;
  std::string commit_path;  // staged when `add` is set; relative to the worktree root
  bool add = false;
  std::string message;
  std::string tag;
};

// The worktree status of one changed or untracked file, as `git status
// --porcelain` letters: index then worktree ('?' for untracked).
struct FileStatus {
  std::string path;  // slash-separated, relative to the worktree root
  char staging = ' ';
  char worktree = ' ';
};

// One repository: where it lives locally, its remote and who the user is.
// Used by one caller at a time.
class Config {
 public:
  std::string path;          // the worktree root, holding ".git"
  std::string url;           // the remote address
  std::string token;         // unused; kept for callers that carry one
  std::string email;         // SSH user name and committer identity
  std::string remote_name;   // empty means "origin"
  bool ignore_auth = false;  // clone and pull without credentials (public HTTPS)
  // Home folder holding .ssh/vyra_build and .ssh/known_hosts; empty means
  // the HOME of the process.
  std::string home_dir;
  // Extra trusted roots (PEM) for HTTPS remotes, beside the system's.
  std::string ca_file;
  // How long a git host over SSH may stay silent before a transfer gives up;
  // VYRA_GIT_IDLE_SECONDS or a minute.
  std::chrono::seconds idle_limit;
  // Where HTTPS_PROXY and NO_PROXY are read for HTTPS remotes: the process
  // environment unless a test sets its own.
  Environment env;
  // The setting that chose the remote's host (VYRA_CSR_SSH_HOST, ...), named
  // in the hint of a failure to reach it; empty names none.
  std::string address_setting;

  Config();
  ~Config();
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;

  Error CloneRepo(const Context& ctx);
  Error PullLocalRepo(const Context& ctx);
  // The hash of HEAD (or of the new commit) as 40 lowercase hex digits.
  Result<std::string> CommitRepo(const Context& ctx, const CommitConfig& commit_config);
  Error ValidateRepoExistsLocally(const Context& ctx);
  Result<std::vector<FileStatus>> GetWorktreeStatus(const Context& ctx);
  // The same, only for the files under `folder` (slash-separated, relative
  // to the worktree root; empty or "." for all of it). Paths stay relative
  // to the worktree root.
  Result<std::vector<FileStatus>> GetFolderStatus(const Context& ctx, const std::string& folder);
  Result<std::vector<std::string>> ListUntrackedFiles(const Context& ctx);
  Error CheckUpToDate();
  std::string GetRemoteName() const;

 private:
  struct RepoFree {
    void operator()(git_repository* repo) const;
  };

  Error InitRepoConfig();
  // The SSH transport's settings for `email`: with the key, once the key file
  // reads as a key without a passphrase and a known hosts file is there.
  Result<SshSettings> SshAuth(const Context& ctx, bool with_key) const;
  Result<std::string> HomeDir() const;

  std::unique_ptr<git_repository, RepoFree> repo_;
};

// Appends the "[user]" block with the local part of `email` as the name and
// `email` itself to REPO/.git/config, unless the file mentions "[user]"
// anywhere already.
Error UpdateRepoGitConfig(const std::string& repo_path, const std::string& email);

// What KeepOutOfCommits found and did.
struct ExcludeResult {
  enum class Outcome {
    kNoWorkTree,     // the file is in no git work tree
    kAdded,          // its line was appended
    kAlreadyListed,  // the line was there already
    kTracked,        // git tracks the file already: a line would not stop it
  };
  Outcome outcome = Outcome::kNoWorkTree;
  std::string work_tree;     // the work tree's root, without a slash at its end
  std::string exclude_file;  // the info/exclude file of its repository
};

// Keeps the file at `path` out of the commits of the git work tree it lies
// in, as `git add .` would otherwise take it: the repository's info/exclude,
// which is never committed itself, gets one line naming the file anchored at
// the work tree's root ("/key.json"). A linked worktree's repository keeps
// that file in its common git folder, where git reads it.
Result<ExcludeResult> KeepOutOfCommits(const std::string& path);

// `name` as a pattern of a git exclude file that matches only that name:
// wildcards, backslashes and a blank at its end are escaped.
std::string ExcludePattern(const std::string& name);

}  // namespace vyra::git

#endif  // VYRA_GIT_REPO_H_
