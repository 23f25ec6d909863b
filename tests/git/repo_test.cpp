/*
 * Runs clone, pull, status, commit, release and exclude-file operations against real repositories
 * on local paths. LocalRepos prepares a bare remote and a clone called "seed" that plays another
 * builder, while the code under test usually works on a clone called "mine". Tests create a
 * situation with the git tool, call one method of a Config, then ask git again what happened, so
 * the result is not judged by the code that produced it. Commit dates are fixed wherever the newer
 * of two references decides the outcome. Pushes without ignore_auth also need GiveKey, although a
 * local remote makes no SSH connection.
 */
#include "git/repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace vyra::git {
namespace {

using vyra::testing::ReadFile;
using vyra::testing::RunProcess;
using vyra::testing::TempDir;
using vyra::testing::WriteFile;

// Repositories on local paths: a bare "remote", clones made with the git
// tool to play other builders, and a HOME with a key file, so every
// operation except the SSH connection itself runs for real.
class LocalRepos : public ::testing::Test {
 protected:
  // Builds the starting point of each test: a remote whose main branch holds one commit with
  // README.md. The push has to come last, because clones made by the tests take their content from
  // the remote and not from seed.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("home/.ssh"));
    // The branch is named explicitly, so the pushes to "main" do not depend on git's default
    // branch name.
    Git({"init", "-q", "--bare", "-b", "main", remote()});
    Git({"clone", "-q", remote(), dir_.Join("seed")});
    WriteFile(dir_.Join("seed/README.md"), "seed\n");
    Git({"-C", dir_.Join("seed"), "add", "README.md"});
    Commit("seed", "first", "2026-01-01T00:00:00Z");
    Git({"-C", dir_.Join("seed"), "push", "-q", "origin", "main"});
  }

  std::string remote() const { return dir_.Join("remote.git"); }

  // Runs the git tool as another person and returns its output unchanged, with the final line
  // feed, which is why many expected strings end in "\n". A non-empty date fixes both author and
  // committer time; otherwise git uses the current time.
  std::string Git(const std::vector<std::string>& args, const std::string& date = "") {
    std::vector<std::string> argv = {"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME points into the temporary folder and the system configuration is switched off, so
    // settings of the machine running the tests cannot change results. These identity variables
    // take precedence over a clone's [user] block.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir_.Join("home")},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Other"},
        {"GIT_AUTHOR_EMAIL", "other@acme.example"},
        {"GIT_COMMITTER_NAME", "Other"},
        {"GIT_COMMITTER_EMAIL", "other@acme.example"},
    };
    if (!date.empty()) {
      env["GIT_AUTHOR_DATE"] = date;
      env["GIT_COMMITTER_DATE"] = date;
    }
    auto result = RunProcess(argv, env, "");
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string. The test goes on after a failed command, with the error already reported.
    EXPECT_EQ(result.exit_code, 0) << "git " << args.front() << ": " << result.err;
    return result.out;
  }

  // Takes the clone's name below the temporary folder, whereas Head takes a full path. Empty
  // commits are allowed, so a test can move a branch forward without touching a file.
  void Commit(const std::string& clone, const std::string& message, const std::string& date) {
    Git({"-C", dir_.Join(clone), "commit", "-q", "--allow-empty", "-m", message}, date);
  }

  std::string Head(const std::string& repo) {
    std::string out = Git({"-C", repo, "rev-parse", "HEAD"});
    // Drops the line feed, so the hash can be compared directly with the one CommitRepo returns.
    return out.substr(0, out.find('\n'));
  }

  // A clone made by the code under test, as the user's.
  Config Cloned(const std::string& name = "mine") {
    Config config;
    config.path = dir_.Join(name);
    config.url = remote();
    config.email = "builder@acme.example";
    config.home_dir = dir_.Join("home");
    // Skips the key check, so tests that just need a clone do not have to call GiveKey first.
    config.ignore_auth = true;
    Error cloned = config.CloneRepo(Context());
    EXPECT_FALSE(cloned) << cloned.Text();
    return config;
  }

  // What CommitRepo needs before it pushes: a readable key and known hosts.
  void GiveKey() {
    // The empty passphrase lets the key be read without a prompt. ssh-keygen asks before replacing
    // a file, so no key may exist at this path when it runs.
    auto keygen = RunProcess({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM",
                              "-N", "", "-f", dir_.Join("home/.ssh/vyra_build")},
                             {{"PATH", "/usr/bin:/bin"}}, "");
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
    // An empty file is enough: the remote is a local path, so no host has to be looked up, but
    // CommitRepo refuses to go on when the file is absent.
    WriteFile(dir_.Join("home/.ssh/known_hosts"), "");
  }

  TempDir dir_;
};

TEST_F(LocalRepos, CloneChecksOutTheRemoteAndWritesTheCommitterOnce) {
  Config config = Cloned();
  EXPECT_EQ(ReadFile(dir_.Join("mine/README.md")), "seed\n");
  std::string git_config = ReadFile(dir_.Join("mine/.git/config"));
  const std::string block = "[user]\n\tname = builder\n\temail = builder@acme.example\n";
  // Asserted first because the subtraction below would wrap around if the file were shorter than
  // the block.
  ASSERT_GE(git_config.size(), block.size());
  EXPECT_EQ(git_config.substr(git_config.size() - block.size()), block);
  // Git reads the value back, so the appended block is known to parse. The name "builder" is the
  // part of the email before the "@".
  EXPECT_EQ(Git({"-C", dir_.Join("mine"), "config", "user.name"}), "builder\n");
  EXPECT_EQ(Git({"-C", dir_.Join("mine"), "remote"}), "origin\n");
}

TEST_F(LocalRepos, CloneUsesTheNamedRemote) {
  Config config;
  config.path = dir_.Join("named");
  config.url = remote();
  config.remote_name = "upstream";
  config.ignore_auth = true;
  config.email = "builder@acme.example";
  ASSERT_FALSE(config.CloneRepo(Context()));
  EXPECT_EQ(Git({"-C", dir_.Join("named"), "remote"}), "upstream\n");
}

TEST_F(LocalRepos, CloneFailuresAreWrapped) {
  Config config;
  config.path = dir_.Join("nowhere");
  config.url = dir_.Join("missing.git");
  config.ignore_auth = true;
  Error error = config.CloneRepo(Context());
  ASSERT_TRUE(error);
  // rfind with position 0 tests the beginning of the text, so the cause that follows the prefix
  // may be worded in different ways.
  EXPECT_EQ(error.Text().rfind("git: CloneRepo error: ", 0), 0u) << error.Text();
}

// Covers how the committer is added to a clone's configuration: the name is cut from the email at
// the "@", and an address without one serves as both name and email.
TEST(UpdateRepoGitConfig, AppendsTheUserBlockOnlyWhereNoneIsMentioned) {
  struct Case {
    std::string before;
    std::string email;
    std::string after;
  };
  // The search is for the text "[user]" anywhere, so even a comment that mentions it keeps the
  // block from being added. A file ending without a line feed gets the block right behind its last
  // character, as the "[core][user]" row shows.
  const std::vector<Case> cases = {
      {"", "builder@acme.example", "[user]\n\tname = builder\n\temail = builder@acme.example\n"},
      {"[core]\n\tbare = false\n", "a.b@c.example",
       "[core]\n\tbare = false\n[user]\n\tname = a.b\n\temail = a.b@c.example\n"},
      // No line break is added before the block.
      {"[core]", "x@y", "[core][user]\n\tname = x\n\temail = x@y\n"},
      {"[core]\n# [user] elsewhere\n", "x@y", "[core]\n# [user] elsewhere\n"},
      {"[user]\n\tname = someone else\n", "x@y", "[user]\n\tname = someone else\n"},
      {"", "no-at-sign", "[user]\n\tname = no-at-sign\n\temail = no-at-sign\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.Join(".git"));
    // With an empty "before" the file is not created at all, so those rows also prove that a
    // missing config is made with mode 0644.
    if (!c.before.empty()) WriteFile(dir.Join(".git/config"), c.before);
    ASSERT_FALSE(UpdateRepoGitConfig(dir.path(), c.email)) << c.before;
    EXPECT_EQ(ReadFile(dir.Join(".git/config")), c.after) << c.before;
    EXPECT_EQ(vyra::testing::FileMode(dir.Join(".git/config")), 0644u) << c.before;
  }
  TempDir no_repo;
  // Just the file may be missing; without a .git folder to hold it, the call must fail.
  EXPECT_TRUE(UpdateRepoGitConfig(no_repo.Join("absent"), "x@y"));
}

TEST_F(LocalRepos, OpeningNamesWhatIsMissing) {
  // Neither path nor history exists as a repository here, and the two entry points word that
  // differently while sharing one error kind, so callers should test the kind and not the text.
  Config not_a_repo;
  not_a_repo.path = dir_.path();
  Error pulled = not_a_repo.PullLocalRepo(Context());
  EXPECT_EQ(pulled.Text(), "git: initRepoConfig error: repository does not exist");
  EXPECT_TRUE(pulled.Is(ErrorKind::kRepositoryMissing));
  EXPECT_EQ(not_a_repo.ValidateRepoExistsLocally(Context()).Text(), "repo does not exist locally");
  EXPECT_TRUE(not_a_repo.ValidateRepoExistsLocally(Context()).Is(ErrorKind::kRepositoryMissing));

  Config bare;
  bare.path = remote();
  // Names under "invalid" do not resolve, so the complaint about the missing worktree must come
  // before this address is needed.
  bare.url = "ssh://x@example.invalid:2022/p/a/r/b";
  EXPECT_EQ(bare.CheckUpToDate().Text(),
            "git: initRepoConfig error: worktree not available in a bare repository");

  Cloned();
  // Removes the remote from the clone's own configuration. A Config without a url then has no
  // other source for the address and reports it, while one with a url writes the remote back, as
  // git confirms at the end.
  Git({"-C", dir_.Join("mine"), "remote", "remove", "origin"});
  Config without_url;
  without_url.path = dir_.Join("mine");
  EXPECT_EQ(without_url.CheckUpToDate().Text(), "git: initRepoConfig error: remote not found");

  // With the address known, the remote comes back.
  Config with_url;
  with_url.path = dir_.Join("mine");
  with_url.url = remote();
  EXPECT_FALSE(with_url.ValidateRepoExistsLocally(Context()));
  EXPECT_EQ(Git({"-C", dir_.Join("mine"), "remote", "get-url", "origin"}), remote() + "\n");
}

TEST_F(LocalRepos, WorktreeStatusListsEveryChangedAndUntrackedFile) {
  Config config = Cloned();
  // Each file stands for one state: README.md is changed but not staged, staged.txt is new in the
  // index, and the rest is untracked. ignored.log must not be listed, and .gitignore is itself
  // untracked.
  WriteFile(dir_.Join("mine/README.md"), "changed\n");
  std::filesystem::create_directories(dir_.Join("mine/new/deeper"));
  // Git shortens an untracked folder to its name by default; here the file inside it has to be
  // listed with its full path.
  WriteFile(dir_.Join("mine/new/deeper/file.proto"), "x");
  WriteFile(dir_.Join("mine/staged.txt"), "s");
  WriteFile(dir_.Join("mine/ignored.log"), "i");
  WriteFile(dir_.Join("mine/.gitignore"), "*.log\n");
  Git({"-C", dir_.Join("mine"), "add", "staged.txt"});

  auto statuses = config.GetWorktreeStatus(Context());
  ASSERT_TRUE(statuses.ok()) << statuses.error().Text();
  std::map<std::string, std::string> seen;
  for (const auto& status : *statuses) {
    // The two letters are those of git's short status: first the index, then the worktree. " M" is
    // a change not yet staged, "A " a staged new file.
    seen[status.path] = std::string{status.staging, status.worktree};
  }
  const std::map<std::string, std::string> expected = {{".gitignore", "??"},
                                                       {"README.md", " M"},
                                                       {"new/deeper/file.proto", "??"},
                                                       {"staged.txt", "A "}};
  EXPECT_EQ(seen, expected);

  auto untracked = config.ListUntrackedFiles(Context());
  ASSERT_TRUE(untracked.ok());
  // Sorted before comparing, so the test does not depend on the order in which files are found.
  std::sort(untracked->begin(), untracked->end());
  EXPECT_EQ(*untracked, (std::vector<std::string>{".gitignore", "new/deeper/file.proto"}));
}

// A release warns about what its tag leaves out of one folder, so the status
// must stay inside that folder: not a sibling whose name merely begins the
// same, nor one its name would match as a glob pattern.
TEST_F(LocalRepos, FolderStatusCountsOnlyWhatLiesUnderTheFolder) {
  // As a glob pattern, "v[1]" matches the folder v1 and not itself, and "v[1]x" begins with the
  // same letters. Matching by pattern would pick the wrong folder, and comparing bare prefixes
  // would take in a sibling.
  for (const char* file : {"svc/v[1]/committed.go", "svc/v[1]/gone.go", "svc/v[1]/edited.go",
                           "svc/v1/other.go", "svc/v[1]x/other.go", "top.txt"}) {
    std::filesystem::create_directories(
        std::filesystem::path(dir_.Join("seed") + "/" + file).parent_path());
    WriteFile(dir_.Join("seed") + "/" + file, "x\n");
  }
  WriteFile(dir_.Join("seed/.gitignore"), "*.log\n");
  Git({"-C", dir_.Join("seed"), "add", "."});
  Commit("seed", "service", "2026-01-02T00:00:00Z");
  Git({"-C", dir_.Join("seed"), "push", "-q", "origin", "main"});
  // Cloned after the push, so all six files start out committed and unchanged in "mine".
  Config config = Cloned();
  const std::string mine = dir_.Join("mine");
  const std::string folder = mine + "/svc/v[1]";
  WriteFile(folder + "/edited.go", "changed\n");
  std::filesystem::remove(folder + "/gone.go");
  std::filesystem::create_directories(folder + "/api/deep");
  WriteFile(folder + "/api/deep/Dockerfile", "FROM scratch\n");
  WriteFile(folder + "/staged.go", "s\n");
  Git({"-C", mine, "add", "svc/v[1]/staged.go"});
  WriteFile(folder + "/build.log", "ignored\n");
  // These three changes and the untracked svc/v1/new.go lie outside the folder. Together with the
  // four entries expected under it they make the eight that the whole worktree reports.
  for (const char* outside : {"/svc/v1/other.go", "/svc/v[1]x/other.go", "/top.txt"}) {
    WriteFile(mine + outside, "changed\n");
  }
  WriteFile(mine + "/svc/v1/new.go", "untracked elsewhere\n");

  // Turns a folder's status into a map from path to the two status letters, so the order of
  // entries does not matter. A failed call is reported here and yields an empty map.
  auto seen = [&config](const std::string& inside) {
    auto statuses = config.GetFolderStatus(Context(), inside);
    EXPECT_TRUE(statuses.ok()) << statuses.error().Text();
    std::map<std::string, std::string> letters;
    if (statuses.ok()) {
      for (const auto& status : *statuses) {
        letters[status.path] = std::string{status.staging, status.worktree};
      }
    }
    return letters;
  };
  const std::map<std::string, std::string> under = {
      {"svc/v[1]/api/deep/Dockerfile", "??"},
      {"svc/v[1]/edited.go", " M"},
      {"svc/v[1]/gone.go", " D"},
      {"svc/v[1]/staged.go", "A "},
  };
  EXPECT_EQ(seen("svc/v[1]"), under);
  // A slash at the end names the same folder and must not change the result.
  EXPECT_EQ(seen("svc/v[1]/"), under);
  EXPECT_EQ(seen("svc/v[1]/api"),
            (std::map<std::string, std::string>{{"svc/v[1]/api/deep/Dockerfile", "??"}}));
  // A folder that does not exist is not an error: the call succeeds and lists nothing.
  EXPECT_TRUE(seen("svc/absent").empty());
  // The whole worktree, as GetWorktreeStatus sees it.
  EXPECT_EQ(seen("").size(), 8u);
  EXPECT_EQ(seen(".").size(), 8u);
}

TEST_F(LocalRepos, PullRefusesUntrackedFilesBeforeAnyNetworkAccess) {
  Config config = Cloned();
  WriteFile(dir_.Join("mine/notes.txt"), "mine");
  // An address nothing answers at: reaching the network would fail differently.
  Git({"-C", dir_.Join("mine"), "remote", "set-url", "origin",
       "ssh://builder@acme.example@127.0.0.1:1/p/x/r/y"});
  // No url is set, so the address comes from the clone's origin, which was just pointed at the
  // dead one.
  Config again;
  again.path = dir_.Join("mine");
  again.email = "builder@acme.example";
  again.home_dir = dir_.Join("home");
  Error error = again.PullLocalRepo(Context());
  EXPECT_EQ(error.Text(), "the " + dir_.Join("mine") +
                              " repo contains the following untracked files:\nnotes.txt\n");
  EXPECT_TRUE(error.Is(ErrorKind::kUntrackedFiles));
}

TEST_F(LocalRepos, PullFastForwardsAndRefusesDivergedBranches) {
  Cloned();
  Config up_to_date;
  up_to_date.path = dir_.Join("mine");
  up_to_date.ignore_auth = true;
  // Having nothing to fetch counts as success, not as an error.
  Error nothing_new = up_to_date.PullLocalRepo(Context());
  EXPECT_FALSE(nothing_new) << nothing_new.Text();

  WriteFile(dir_.Join("seed/next.txt"), "next\n");
  Git({"-C", dir_.Join("seed"), "add", "next.txt"});
  Commit("seed", "second", "2026-01-02T00:00:00Z");
  Git({"-C", dir_.Join("seed"), "push", "-q", "origin", "main"});
  Config puller;
  puller.path = dir_.Join("mine");
  puller.ignore_auth = true;
  Error pulled = puller.PullLocalRepo(Context());
  ASSERT_FALSE(pulled) << pulled.Text();
  EXPECT_EQ(ReadFile(dir_.Join("mine/next.txt")), "next\n");
  EXPECT_EQ(Head(dir_.Join("mine")), Head(dir_.Join("seed")));

  // A local commit the remote does not have, and a remote one it lacks.
  Git({"-C", dir_.Join("mine"), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
       "--allow-empty", "-m", "local"});
  // Main now has one commit in each repository that the other lacks. Neither tip descends from the
  // other, so a fast-forward is impossible and the pull must ask for a merge instead of making
  // one.
  Commit("seed", "third", "2026-01-03T00:00:00Z");
  Git({"-C", dir_.Join("seed"), "push", "-q", "origin", "main"});
  Config diverged;
  diverged.path = dir_.Join("mine");
  diverged.ignore_auth = true;
  Error error = diverged.PullLocalRepo(Context());
  EXPECT_EQ(error.Text(), "git: PullLocalRepo error: non-fast-forward update");
  EXPECT_TRUE(error.Is(ErrorKind::kNeedsMerge));
}

TEST_F(LocalRepos, UpToDateMeansNoReferenceIsNewerThanHead) {
  Cloned();
  Config fresh;
  fresh.path = dir_.Join("mine");
  EXPECT_FALSE(fresh.CheckUpToDate());

  // One kind of reference that can point at a commit newer than HEAD, with the command that
  // creates it.
  struct Case {
    std::string what;
    std::vector<std::string> make_newer;  // git arguments run in the clone
  };
  const std::vector<Case> cases = {
      {"a tag", {"tag", "-a", "-m", "v", "v9.9.9"}},
      {"another branch", {"branch", "-f", "other"}},
  };
  // The temporary branch is named after three letters of the label: "a tag" gives side-tag and
  // "another branch" gives side-oth.
  for (const auto& c : cases) {
    // A newer commit off HEAD's line, named only by the reference.
    Git({"-C", dir_.Join("mine"), "checkout", "-q", "-b", "side-" + c.what.substr(2, 3)});
    // Dated June 2026, while main is still at the commit from January, so this commit is the newer
    // one by its date.
    Git({"-C", dir_.Join("mine"), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
         "--allow-empty", "-m", "newer"},
        "2026-06-01T00:00:00Z");
    // Runs while the side branch is checked out, so the tag or branch is created on the newer
    // commit.
    std::vector<std::string> args = {"-C", dir_.Join("mine"), "-c", "user.name=b",
                                     "-c", "user.email=b@x"};
    args.insert(args.end(), c.make_newer.begin(), c.make_newer.end());
    Git(args);
    Git({"-C", dir_.Join("mine"), "checkout", "-q", "main"});
    // Needs the forced delete because the commit was not merged. It must happen after switching to
    // main, since git does not delete the branch that is checked out.
    Git({"-C", dir_.Join("mine"), "branch", "-q", "-D", "side-" + c.what.substr(2, 3)});
    Config checker;
    checker.path = dir_.Join("mine");
    EXPECT_EQ(checker.CheckUpToDate().Text(), "local branch not up to date") << c.what;
    EXPECT_TRUE(checker.CheckUpToDate().Is(ErrorKind::kBehindRemote)) << c.what;
    // Removes the newer reference again, so the next row and the checks after the loop start with
    // main alone.
    if (c.what == "a tag") Git({"-C", dir_.Join("mine"), "tag", "-d", "v9.9.9"});
    if (c.what == "another branch") Git({"-C", dir_.Join("mine"), "branch", "-q", "-D", "other"});
  }

  // Older references, and a commit in HEAD's own history dated after HEAD
  // (a wrong clock), leave HEAD the newest.
  Git({"-C", dir_.Join("mine"), "-c", "user.name=b", "-c", "user.email=b@x", "tag", "-a", "-m",
       "old", "v0.0.1"});
  Git({"-C", dir_.Join("mine"), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
       "--allow-empty", "-m", "from the future"},
      "2030-01-01T00:00:00Z");
  // HEAD is dated July 2026 and its parent 2030. Comparing dates alone would call the clone
  // outdated, so commits that HEAD already contains must not count against it.
  Git({"-C", dir_.Join("mine"), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
       "--allow-empty", "-m", "head"},
      "2026-07-01T00:00:00Z");
  Config skewed;
  skewed.path = dir_.Join("mine");
  EXPECT_FALSE(skewed.CheckUpToDate());
}

TEST_F(LocalRepos, ReleaseTagsHeadPushesTheTagAndReturnsTheHash) {
  // The Config below does not set ignore_auth, so the release reads the key and known_hosts even
  // though the remote is a folder.
  GiveKey();
  Cloned();
  Config config;
  config.path = dir_.Join("mine");
  config.email = "builder@acme.example";
  config.home_dir = dir_.Join("home");
  CommitConfig release;
  // With a tag set and "commit" left at its default, the existing HEAD is released and no new
  // commit is made, so the returned hash is that of HEAD.
  release.tag = "v1.2.3";
  release.message = "ignored";
  auto hash = config.CommitRepo(Context(), release);
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  EXPECT_EQ(*hash, Head(dir_.Join("mine")));
  EXPECT_EQ(hash->size(), 40u);
  EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The type "tag" means an annotated tag, an object with its own tagger and message; a
  // lightweight tag would answer "commit".
  EXPECT_EQ(Git({"-C", remote(), "cat-file", "-t", "v1.2.3"}), "tag\n");
  // The suffix follows the tag object to the commit it marks; without it the hash of the tag
  // object itself would be printed.
  EXPECT_EQ(Git({"-C", remote(), "rev-parse", "v1.2.3^{commit}"}), *hash + "\n");
  // The tag message is its name; the tagger comes from the [user] block.
  std::string tag = Git({"-C", remote(), "cat-file", "tag", "v1.2.3"});
  EXPECT_NE(tag.find("tagger builder <builder@acme.example>"), std::string::npos) << tag;
  // The last eight characters are two line feeds and the six of "v1.2.3", so the message has no
  // line feed at its end.
  EXPECT_EQ(tag.substr(tag.size() - 8), "\n\nv1.2.3");

  // The same version again is an existing version.
  auto again = config.CommitRepo(Context(), release);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(again.error().Message(), "git: CommitRepo error: tag already exists");
}

TEST_F(LocalRepos, AReleaseTagSomeoneElsePushedIsNeverMoved) {
  GiveKey();
  Cloned();
  // Another builder released v2.0.0 from a newer commit meanwhile.
  Commit("seed", "theirs", "2026-01-05T00:00:00Z");
  Git({"-C", dir_.Join("seed"), "tag", "-a", "-m", "v2.0.0", "v2.0.0"});
  Git({"-C", dir_.Join("seed"), "push", "-q", "origin", "main", "v2.0.0"});
  // For an annotated tag this is the hash of the tag object, so replacing it would be noticed even
  // if the new tag marked the same commit.
  const std::string theirs = Git({"-C", remote(), "rev-parse", "v2.0.0"});

  Config config;
  config.path = dir_.Join("mine");
  config.email = "builder@acme.example";
  config.home_dir = dir_.Join("home");
  CommitConfig release;
  release.tag = "v2.0.0";
  // "mine" was cloned before the tag was pushed and does not know it, so the conflict lies in the
  // remote alone. The caller still gets the same error as for a tag that exists locally.
  auto result = config.CommitRepo(Context(), release);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(result.error().Message(), "git: CommitRepo error: tag already exists");
  EXPECT_EQ(Git({"-C", remote(), "rev-parse", "v2.0.0"}), theirs);
  // The local tag made for the push is gone again.
  EXPECT_EQ(Git({"-C", dir_.Join("mine"), "tag", "-l", "v2.0.0"}), "");
}

TEST_F(LocalRepos, CommitStagesThePathAndPushesTheBranches) {
  GiveKey();
  Cloned();
  std::filesystem::create_directories(dir_.Join("mine/proto/acme"));
  WriteFile(dir_.Join("mine/proto/acme/a.proto"), "syntax = \"proto3\";\n");
  WriteFile(dir_.Join("mine/outside.txt"), "not staged");
  // The deleted README.md and the new outside.txt are both outside "proto", so neither may appear
  // in the commit checked at the end.
  std::filesystem::remove(dir_.Join("mine/README.md"));
  Config config;
  config.path = dir_.Join("mine");
  config.email = "builder@acme.example";
  config.home_dir = dir_.Join("home");

  // Nothing new: the push has nothing to do and there is no commit hash.
  auto nothing = config.CommitRepo(Context(), CommitConfig{});
  ASSERT_TRUE(nothing.ok()) << nothing.error().Text();
  // An empty hash with an ok result is how a caller learns that no commit was made.
  EXPECT_EQ(*nothing, "");

  CommitConfig commit;
  commit.commit = true;
  commit.add = true;
  // Relative to the worktree; with "add" set, what lies under it is staged before the commit.
  commit.commit_path = "proto";
  commit.message = "add definitions";
  auto hash = config.CommitRepo(Context(), commit);
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  EXPECT_EQ(*hash, Head(dir_.Join("mine")));
  EXPECT_EQ(Git({"-C", remote(), "rev-parse", "main"}), *hash + "\n");
  // Prints the subject, a blank line and one line per changed file. The exact comparison proves
  // that a.proto is the single change in the commit.
  EXPECT_EQ(Git({"-C", remote(), "show", "--name-status", "--format=%s", "main"}),
            "add definitions\n\nA\tproto/acme/a.proto\n");
}

TEST_F(LocalRepos, PushOfABranchBehindItsRemoteIsRefused) {
  GiveKey();
  Cloned();
  // The clone has not fetched this commit, so the remote's tip is not part of the local branch.
  // Pushing over it would drop the other builder's work, hence the refusal and the kind that asks
  // for a merge.
  Commit("seed", "theirs", "2026-01-05T00:00:00Z");
  Git({"-C", dir_.Join("seed"), "push", "-q", "origin", "main"});
  Config config;
  config.path = dir_.Join("mine");
  config.email = "builder@acme.example";
  config.home_dir = dir_.Join("home");
  CommitConfig commit;
  commit.commit = true;
  commit.message = "mine";
  auto result = config.CommitRepo(Context(), commit);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("non-fast-forward update"), std::string::npos)
      << result.error().Text();
  EXPECT_TRUE(result.error().Is(ErrorKind::kNeedsMerge));
}

TEST_F(LocalRepos, ReleasesNeedTheKeyAndKnownHosts) {
  Cloned();
  Config config;
  config.path = dir_.Join("mine");
  config.home_dir = dir_.Join("home");
  CommitConfig release;
  release.tag = "v1.0.0";
  // The missing pieces are supplied one at a time, and each step expects a different error: no key
  // file, a file that is not a key, then a good key without known_hosts.
  auto result = config.CommitRepo(Context(), release);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "read file " + dir_.Join("home/.ssh/vyra_build") +
                                       " failed No such file or directory\n");

  WriteFile(dir_.Join("home/.ssh/vyra_build"), "not a key");
  EXPECT_EQ(config.CommitRepo(Context(), release).error().Text(), "ssh: no key found");

  // The bad key goes first, because ssh-keygen would otherwise stop to ask about replacing it.
  std::filesystem::remove(dir_.Join("home/.ssh/vyra_build"));
  GiveKey();
  // GiveKey has just created this file, so it is removed again to leave the key as the one thing
  // in place.
  std::filesystem::remove(dir_.Join("home/.ssh/known_hosts"));
  EXPECT_EQ(config.CommitRepo(Context(), release).error().Text(),
            "ssh: handshake failed: unable to find any valid known_hosts file");
  EXPECT_TRUE(config.CommitRepo(Context(), release).error().Is(ErrorKind::kHostKeyUnknown));
  // Four release attempts have failed by now, and none may leave a local tag behind: it would make
  // the next try report an existing version.
  EXPECT_EQ(Git({"-C", dir_.Join("mine"), "tag", "-l"}), "");
}

// Key files written into a work tree are kept out of its commits through the
// repository's exclude file; git itself is asked whether it still sees them.
TEST_F(LocalRepos, KeepOutOfCommitsListsTheFileInTheExcludeFileOnce) {
  namespace fs = std::filesystem;
  const std::string seed = dir_.Join("seed");
  // The results carry resolved paths, so the expected ones are resolved as well; a temporary
  // folder reached through a link would otherwise compare unequal.
  const std::string exclude = fs::weakly_canonical(seed + "/.git/info/exclude").string();
  fs::create_directories(seed + "/.git/info");
  // A file the user wrote by hand, without a line feed at its end.
  WriteFile(exclude, "# mine");
  WriteFile(seed + "/key-acme-pr-dev.json", "{}");
  // Wildcards in a name match only that name: key-1.json stays visible.
  WriteFile(seed + "/deep/key-[1].json", "{}");
  WriteFile(seed + "/deep/key-1.json", "{}");

  // The second round repeats the same files and must find them listed, so calling this on every
  // key download does not make the file grow.
  for (int round = 0; round < 2; ++round) {
    for (const char* key : {"key-acme-pr-dev.json", "deep/key-[1].json"}) {
      auto kept = KeepOutOfCommits(seed + "/" + key);
      ASSERT_TRUE(kept.ok()) << kept.error().Text();
      EXPECT_EQ(kept->outcome, round == 0 ? ExcludeResult::Outcome::kAdded
                                          : ExcludeResult::Outcome::kAlreadyListed)
          << key;
      EXPECT_EQ(kept->exclude_file, exclude);
      EXPECT_EQ(kept->work_tree, fs::weakly_canonical(seed).string());
    }
  }
  // A line feed is added after "# mine" first, so the new entry does not become part of that
  // comment. The leading slash ties each line to the top of the work tree, and the backslash makes
  // "[" an ordinary character.
  EXPECT_EQ(ReadFile(exclude), "# mine\n/key-acme-pr-dev.json\n/deep/key-\\[1].json\n");
  // Without the escape, the pattern "key-[1].json" would hide key-1.json and leave the key file
  // itself visible. Here it is the other way round, as intended.
  EXPECT_EQ(Git({"-C", seed, "status", "--porcelain", "--untracked-files=all"}),
            "?? deep/key-1.json\n");
}

TEST_F(LocalRepos, KeepOutOfCommitsUsesTheCommonFolderOfALinkedWorktree) {
  namespace fs = std::filesystem;
  const std::string seed = dir_.Join("seed");
  // A linked worktree has its own checkout and branch but shares the repository of seed.
  Git({"-C", seed, "worktree", "add", "-q", "-b", "side", dir_.Join("linked")});
  WriteFile(dir_.Join("linked/key-acme-pr-dev.json"), "{}");
  auto kept = KeepOutOfCommits(dir_.Join("linked/key-acme-pr-dev.json"));
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->outcome, ExcludeResult::Outcome::kAdded);
  // ".git" of the linked worktree is a file naming its folder in the main one.
  EXPECT_EQ(kept->exclude_file, fs::weakly_canonical(seed + "/.git/info/exclude").string());
  // Git reads the exclude file from the shared folder, so an entry written beside the linked
  // worktree's own HEAD would have no effect and the key would still be listed.
  EXPECT_EQ(Git({"-C", dir_.Join("linked"), "status", "--porcelain"}), "");
}

TEST_F(LocalRepos, KeepOutOfCommitsLeavesTrackedFilesAndOtherFoldersAlone) {
  const std::string seed = dir_.Join("seed");
  WriteFile(seed + "/key-acme-pr-dev.json", "{}");
  // Ignore rules do not apply to files git already tracks, so adding an entry would promise
  // protection it cannot give. The outcome says so instead, and the exclude file must stay byte
  // for byte the same.
  Git({"-C", seed, "add", "key-acme-pr-dev.json"});
  Commit("seed", "a key by mistake", "2026-01-02T00:00:00Z");
  const std::string before = ReadFile(seed + "/.git/info/exclude");
  auto tracked = KeepOutOfCommits(seed + "/key-acme-pr-dev.json");
  ASSERT_TRUE(tracked.ok()) << tracked.error().Text();
  EXPECT_EQ(tracked->outcome, ExcludeResult::Outcome::kTracked);
  EXPECT_EQ(ReadFile(seed + "/.git/info/exclude"), before);

  // Lies beside the repositories and in none of them. That is an ordinary outcome and not an
  // error, and no .git folder may be created to hold an exclude file.
  WriteFile(dir_.Join("plain/key-acme-pr-dev.json"), "{}");
  auto outside = KeepOutOfCommits(dir_.Join("plain/key-acme-pr-dev.json"));
  ASSERT_TRUE(outside.ok()) << outside.error().Text();
  EXPECT_EQ(outside->outcome, ExcludeResult::Outcome::kNoWorkTree);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("plain/.git")));
}

}  // namespace
}  // namespace vyra::git
