/*
 * Builds the bare repositories that the emulator starts with. FixtureRepositories turns a fixture
 * into plain descriptions, SeedFixtureRepositories gives each one to SeedBareRepository, and
 * SeedGoogleapis takes the same route for the public definitions. SeedBareRepository picks a
 * staging name, lets MakeRepository write the files and run git there, and renames the result into
 * place as its last step. What exists on disk is the only record of what has been seeded, so a
 * later run skips those paths. IsTaggedCommit stands apart and only reads a repository's tags.
 */
#include "emulator/git_repos.h"

#include <sstream>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "emulator/git_shell.h"
#include "emulator/subprocess.h"

namespace vyra::emulator {
namespace {

namespace fs = std::filesystem;

// The id after "organisations/" in a product's name
// "organisations/<org>/products/<id>".
std::string OrganisationOf(const std::string& product_name) {
  constexpr std::string_view kPrefix = "organisations/";
  // rfind with position 0 can match only at the start, so this is a prefix test. Names of another
  // shape give an empty id.
  if (product_name.rfind(kPrefix, 0) != 0) return "";
  // For "organisations/acme/products/x" the slash is at 18 and the prefix is 14 long, so substr
  // takes the 4 characters "acme". Without a second slash, end is npos, the count stays huge and
  // substr runs to the end of the name.
  std::size_t end = product_name.find('/', kPrefix.size());
  return product_name.substr(kPrefix.size(), end - kPrefix.size());
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back.
std::string LastPart(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// A protocol buffer package part: letters, digits and underscores.
std::string PackagePart(std::string text) {
  for (char& c : text) {
    // Explicit ASCII ranges keep the result independent of the locale. "my-org" becomes "my_org".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  return text;
}

// Every seed commit is the same: same author, committer and date, and no
// configuration of whoever runs the emulator.
EnvMap SeedEnv(const std::string& home) {
  // A commit's hash covers its identities, dates and message, so changing a value here changes the
  // hashes of newly seeded repositories, while those already on disk keep theirs.
  return {{"PATH", SystemPath()},
          {"HOME", home},
          {"LC_ALL", "C"},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_AUTHOR_NAME", "vyra emulator"},
          {"GIT_AUTHOR_EMAIL", "emulator@vyra.example"},
          {"GIT_AUTHOR_DATE", "1704067200 +0000"},
          {"GIT_COMMITTER_NAME", "vyra emulator"},
          {"GIT_COMMITTER_EMAIL", "emulator@vyra.example"},
          {"GIT_COMMITTER_DATE", "1704067200 +0000"}};
}

// Runs git to its end. An Error tests true when it holds a failure, so callers write `if (Error e
// = RunGit(...))`, and the empty one returned at the end means success.
Error RunGit(std::vector<std::string> args, const EnvMap& env) {
  Invocation invocation;
  invocation.argv = {"git"};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = env;
  auto result = RunSubprocess(invocation);
  if (!result) return result.error();
  // The program having started is not enough: a non-zero exit also becomes an error, so the steps
  // in MakeRepository stop at the first git command that fails.
  if (result->exit_code != 0) return SubprocessError(invocation, *result);
  return {};
}

Error WriteText(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << content;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the stream state tested next.
  out.close();
  if (!out) return Errorf("writing {}", path);
  return {};
}

// Fills `work` with the files, creates the bare repository `staging` and commits one into the
// other. On failure it leaves both behind, and SeedBareRepository removes them.
Error MakeRepository(const std::string& staging, const std::string& work,
                     const std::string& message, const std::vector<SeedFile>& files,
                     bool read_only) {
  std::error_code error;
  for (const auto& file : files) {
    fs::path target = fs::path(work) / file.path;
    fs::create_directories(target.parent_path(), error);
    if (error) return Errorf("creating {}: {}", target.parent_path().string(), error.message());
    if (Error write = WriteText(target, file.content)) return write;
  }
  EnvMap env = SeedEnv(work);
  // No template: the sample hooks are of no use here and cost time to copy.
  if (Error init = RunGit(
          {"init", "--bare", "--quiet", "--template=", "--initial-branch=main", staging}, env)) {
    return init;
  }
  if (read_only) {
    // Appended, because git init has already written its own settings to this file. The setting
    // concerns git's HTTP backend, which then refuses pushes to this repository.
    if (Error write = WriteText(staging + "/config", "[http]\n\treceivepack = false\n", true)) {
      return write;
    }
  }
  // The index lies beside the work tree, not in it, so `add --all` does not commit it, and it does
  // not stay behind in the bare repository either.
  env["GIT_INDEX_FILE"] = work + ".index";
  std::string git_dir = "--git-dir=" + staging;
  std::string work_tree = "--work-tree=" + work;
  // A bare repository has no work tree of its own. Naming both folders lets add and commit work on
  // it regardless of the current directory.
  if (Error add = RunGit({git_dir, work_tree, "add", "--all"}, env)) return add;
  return RunGit({git_dir, work_tree, "commit", "--quiet", "--no-verify", "-m", message}, env);
}

}  // namespace

// Goes over the organisations first, because the products find their Google project through the
// map filled there. Organisation "acme" with project "acme-prod" gives acme-prod/proto, and its
// product "x" gives acme-prod/product.x.
std::vector<SeedRepository> FixtureRepositories(const Fixture& fixture) {
  std::vector<SeedRepository> repositories;
  std::map<std::string, std::string> projects;  // organisation id -> Google project
  for (const auto& org : fixture.organisations) {
    std::string id = LastPart(org.name());
    // Recorded before the name is checked, so the product loop has to check the project again.
    projects[id] = org.google_project_id();
    if (!IsRepoNamePart(org.google_project_id())) continue;
    std::string title = org.display_name().empty() ? id : org.display_name();
    std::string package = PackagePart(id);
    // The folder keeps the id as it is while the package needs the cleaned form: "my-org" gives
    // my-org/sample.proto with package my_org.sample.v1.
    repositories.push_back(
        {org.google_project_id(),
         "proto",
         "Definitions of " + title,
         {{"README.md", "# Definitions of " + title +
                            "\n\nProtocol buffer definitions of the organisation's products, "
                            "in a folder per organisation.\n"},
          {id + "/sample.proto", "syntax = \"proto3\";\n\npackage " + package +
                                     ".sample.v1;\n\n// A first definition to build on.\n"
                                     "message Sample {\n  string name = 1;\n}\n"}}});
  }
  for (const auto& product : fixture.products) {
    auto project = projects.find(OrganisationOf(product.name()));
    // Leaves out products whose organisation is not in the fixture, as well as those whose project
    // cannot be a path part.
    if (project == projects.end() || !IsRepoNamePart(project->second)) continue;
    std::string repo = "product." + LastPart(product.name());
    // Checked with the prefix included, so of the 100 characters allowed 92 remain for the id, and
    // an id starting with "." fails because it makes "..".
    if (!IsRepoNamePart(repo)) continue;
    std::string title =
        product.display_name().empty() ? LastPart(product.name()) : product.display_name();
    repositories.push_back({project->second,
                            repo,
                            "Build repository of " + title,
                            {{"README.md", "# " + title + "\n\nBuild repository of the product " +
                                               product.name() + ".\n"}}});
  }
  return repositories;
}

Error SeedBareRepository(const std::string& path, const std::string& message,
                         const std::vector<SeedFile>& files, bool read_only) {
  std::error_code error;
  // Existence alone counts as seeded. The content is not compared, so changed seed files do not
  // reach a repository that is already there.
  if (fs::exists(path, error)) return {};
  fs::create_directories(fs::path(path).parent_path(), error);
  if (error) return Errorf("creating the folder of {}: {}", path, error.message());
  // Made aside and renamed into place, so a start that fails half-way never
  // leaves a repository that a later start would take as seeded.
  static std::atomic<int> counter{0};
  // The staging folder shares the parent of `path`, which keeps the rename within one folder. The
  // process id and the counter keep apart concurrent seedings by several processes or threads.
  std::string staging =
      path + ".seeding-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::string work = staging + ".work";
  auto clean = [&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::remove(work + ".index", ignored);
  };
  Error made = MakeRepository(staging, work, message, files, read_only);
  // Work tree and index are needed only for the commit, so they go whether or not it succeeded.
  clean();
  if (!made) {
    fs::rename(staging, path, error);
    if (error) made = Errorf("moving {} into place: {}", path, error.message());
  }
  // Tested anew instead of as an else branch, because a failed rename above also sets `made` and
  // must remove the staging folder too.
  if (made) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Errorf("seeding the repository {}: {}", path, made.Text());
  }
  return {};
}

// Lists the tags with git and compares both hashes of each line. A repository git cannot read
// gives an error, not false.
Result<bool> IsTaggedCommit(const std::string& path, const std::string& commit) {
  Invocation invocation;
  invocation.argv = {"git", "--git-dir=" + path, "for-each-ref",
                     "--format=%(objectname) %(*objectname)", "refs/tags"};
  invocation.env = {{"PATH", SystemPath()},
                    {"LC_ALL", "C"},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto result = RunSubprocess(invocation);
  if (!result) return result.error();
  if (result->exit_code != 0) return SubprocessError(invocation, *result);
  // Comes after the git call so that a broken repository is reported whatever `commit` holds. It
  // also keeps an empty `commit` from matching the empty second field of a light tag.
  if (commit.size() != 40) return false;
  std::istringstream lines(result->out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<tag or commit> <peeled commit>", the second one empty for a light tag.
    std::string object = line.substr(0, line.find(' '));
    std::string peeled = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (object == commit || peeled == commit) return true;
  }
  return false;
}

// Stops at the first failure. Repositories made before it stay, and the next run skips them.
Error SeedFixtureRepositories(const std::string& git_root, const Fixture& fixture) {
  for (const auto& repository : FixtureRepositories(fixture)) {
    if (Error error =
            SeedBareRepository(RepoPathUnder(git_root, repository.project, repository.repo),
                               repository.message, repository.files)) {
      return error;
    }
  }
  return {};
}

// A sibling of the "p" folder in which RepoPathUnder places the organisations' repositories, so
// the two sets do not mix.
std::string PublicGitRoot(const std::string& git_root) { return git_root + "/public"; }

Error SeedGoogleapis(const std::string& git_root) {
  return SeedBareRepository(
      PublicGitRoot(git_root) + "/" + kGoogleapisRepo, "Common API definitions",
      {{"README.md", "# googleapis\n\nCommon definitions that API definitions import.\n"},
       {"google/api/annotations.proto",
        "syntax = \"proto3\";\n\npackage google.api;\n\nimport "
        "\"google/protobuf/descriptor.proto\";\n\noption go_package = "
        "\"google.golang.org/genproto/googleapis/api/annotations;annotations\";\n\nextend "
        "google.protobuf.MethodOptions {\n  // The HTTP rule of a method.\n  string http = "
        "72295728;\n}\n"}},
      /*read_only=*/true);
}

}  // namespace vyra::emulator
