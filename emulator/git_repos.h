#ifndef VYRA_EMULATOR_GIT_REPOS_H_
#define VYRA_EMULATOR_GIT_REPOS_H_

// The bare repositories the emulator serves: the organisations' definitions
// and the products' build repositories over SSH, and a public copy of the
// common API definitions over HTTPS. Each one starts as a single commit made
// with the git programs, with a fixed identity and date so that every start
// makes the same commits.

#include <string>
#include <vector>

#include "emulator/fixture.h"
#include "util/error.h"

namespace vyra::emulator {

struct SeedFile {
  std::string path;  // relative, "/"-separated
  std::string content;
};

struct SeedRepository {
  std::string project;  // the Google project of /p/<project>/r/<repo>
  std::string repo;
  std::string message;
  std::vector<SeedFile> files;
};

// Per organisation "p/<its google project>/r/proto", its definitions with a
// sample under a folder named after it; per product
// "p/<its organisation's google project>/r/product.<product id>". Entries
// whose names could not make a repository path are left out.
std::vector<SeedRepository> FixtureRepositories(const Fixture& fixture);

// Makes a bare repository at `path` whose branch "main" holds one commit of
// `files`, unless `path` already exists: a restart keeps what was pushed.
// The repository appears whole or not at all.
Error SeedBareRepository(const std::string& path, const std::string& message,
                         const std::vector<SeedFile>& files, bool read_only = false);

// Seeds every repository of `fixture` under `git_root`.
Error SeedFixtureRepositories(const std::string& git_root, const Fixture& fixture);

// Whether a tag of the bare repository at `path` points at `commit` (a full
// hash), directly or through an annotated tag object.
Result<bool> IsTaggedCommit(const std::string& path, const std::string& commit);

// The public definitions repository, <git_root>/public/googleapis.git,
// served read-only.
inline constexpr char kGoogleapisRepo[] = "googleapis.git";
std::string PublicGitRoot(const std::string& git_root);
Error SeedGoogleapis(const std::string& git_root);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_GIT_REPOS_H_
