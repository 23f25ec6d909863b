#ifndef VYRA_TESTS_CMD_RELEASE_FIXTURE_H_
#define VYRA_TESTS_CMD_RELEASE_FIXTURE_H_

// A builder's machine beside the emulator, for the commands that release:
// the platform fixture with the emulator's git host over SSH, an RSA key
// registered for the builder and both repositories of acme.pr cloned into
// the workspace by the git module.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/platform_fixture.h"
#include "cmdutil/release.h"

namespace vyra::testing {

class ReleaseTest : public PlatformTest {
 protected:
  // One key for the whole suite: an RSA 4096 key takes a while to make.
  static void SetUpTestSuite() {
    key_dir_ = new TempDir();
    auto made = RunProcess({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "4096", "-m", "PEM",
                            "-N", "", "-f", key_dir_->Join("vyra_build")},
                           {{"PATH", "/usr/bin:/bin"}}, "");
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete key_dir_;
    key_dir_ = nullptr;
  }

  // Starts the emulator (the demo fixture when `fixture` is empty) with its
  // git host, registers the builder's key and clones the definitions of acme
  // and the build repository of acme.pr.
  void Start(const std::string& fixture = "") {
    StartPlatform(fixture, true);
    if (HasFatalFailure()) return;
    namespace fs = std::filesystem;
    fs::create_directories(home() + "/.ssh");
    for (const char* name : {"vyra_build", "vyra_build.pub"}) {
      fs::copy_file(key_dir_->Join(name), home() + "/.ssh/" + name);
    }
    fs::permissions(home() + "/.ssh/vyra_build", fs::perms::owner_read | fs::perms::owner_write);
    std::string key = ReadFile(home() + "/.ssh/vyra_build.pub");
    ASSERT_FALSE(emulator_->RegisterSshKey(kBuilder, key.substr(0, key.find('\n'))));
    WriteFile(home() + "/.ssh/known_hosts", "[" + emulator_->ssh_host() +
                                                "]:2022 ecdsa-sha2-nistp256 " +
                                                emulator_->ssh_host_key() + "\n");
    Clone("acme-org", "proto", DefineDir());
    Clone("acme-org", "product.pr", BuildDir());
  }

  void Clone(const std::string& project, const std::string& repo, const std::string& path) {
    git::Config handle = cmdutil::RepoHandle(access(), path, kBuilder);
    handle.url = resource::NewSourceRepoSshUrl(emulator_->ssh_host(), project, repo, kBuilder);
    Error cloned = handle.CloneRepo(ctx_);
    ASSERT_FALSE(cloned) << cloned.Text();
  }

  std::string DefineDir() const { return workspace_.root_dir + "/acme/define"; }
  std::string BuildDir() const { return workspace_.root_dir + "/acme/build/pr"; }
  cmdutil::RepoAccess access() const { return {home(), ""}; }

  // Runs git in `dir` as the builder would, failing the test on an error.
  std::string Git(const std::string& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result =
        RunProcess(argv,
                   {{"PATH", "/usr/bin:/bin"},
                    {"HOME", home()},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_SSH_COMMAND", "ssh -i " + home() +
                                            "/.ssh/vyra_build -o "
                                            "UserKnownHostsFile=" +
                                            home() + "/.ssh/known_hosts -o IdentitiesOnly=yes"}},
                   "");
    EXPECT_EQ(result.exit_code, 0) << "git " << args.front() << ": " << result.err;
    return result.out;
  }

  // Leaves the clone at `dir` behind its remote, as after someone else's
  // push and a fetch: a newer commit on its remote-tracking branch.
  void FallBehind(const std::string& dir) const {
    std::string other = dir_.Join("other");
    Git(dir_.path(), {"clone", "-q", dir, other});
    Git(other, {"-c", "user.email=o@x", "-c", "user.name=o", "commit", "-q", "--allow-empty", "-m",
                "theirs"});
    Git(other, {"push", "-q", "origin", "HEAD:refs/remotes/origin/main"});
    std::filesystem::remove_all(other);
  }

  // The tags of one of the emulator's bare repositories, one per line.
  std::string RemoteTags(const std::string& repo) const {
    return Git(emulator_->RepoPath("acme-org", repo), {"tag", "-l"});
  }
  // The commit a tag of a bare repository points at.
  std::string RemoteTagCommit(const std::string& repo, const std::string& tag) const {
    std::string out = Git(emulator_->RepoPath("acme-org", repo), {"rev-parse", tag + "^{commit}"});
    return out.substr(0, out.find('\n'));
  }

  static inline TempDir* key_dir_ = nullptr;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_CMD_RELEASE_FIXTURE_H_
