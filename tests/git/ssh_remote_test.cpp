#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "git/repo.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace vyra::git {
namespace {

using vyra::testing::ReadFile;
using vyra::testing::RunProcess;
using vyra::testing::TempDir;
using vyra::testing::WriteFile;

constexpr char kEmail[] = "builder@acme.example";

// The emulator's stock OpenSSH server as the remote, with an RSA 4096 key
// registered for the builder: what the client meets in the field.
class SshRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions options;
    options.data_dir = dir_.Join("emulator");
    options.ssh_address = "auto";
    auto started = emulator::Emulator::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    emulator_ = std::move(*started);

    std::filesystem::create_directories(dir_.Join("home/.ssh"));
    auto keygen = RunProcess({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "4096", "-m", "PEM",
                              "-N", "", "-f", dir_.Join("home/.ssh/vyra_build")},
                             {{"PATH", "/usr/bin:/bin"}}, "");
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
    std::string public_key = ReadFile(dir_.Join("home/.ssh/vyra_build.pub"));
    ASSERT_FALSE(emulator_->RegisterSshKey(kEmail, public_key.substr(0, public_key.find('\n'))));
    WriteFile(dir_.Join("home/.ssh/known_hosts"), KnownHostsLine(emulator_->ssh_host_key()));
  }

  std::string KnownHostsLine(const std::string& key) const {
    return "[" + emulator_->ssh_host() + "]:2022 ecdsa-sha2-nistp256 " + key + "\n";
  }

  std::string Url() const {
    return std::string("ssh://") + kEmail + "@" + emulator_->ssh_host() +
           ":2022/p/acme-org/r/proto";
  }

  Config Repo(const std::string& name) const {
    Config config;
    config.path = dir_.Join(name);
    config.url = Url();
    config.email = kEmail;
    config.home_dir = dir_.Join("home");
    return config;
  }

  std::string Git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  TempDir dir_;
  std::unique_ptr<emulator::Emulator> emulator_;
};

TEST_F(SshRemote, ClonePullAndReleaseOverSsh) {
  Config mine = Repo("mine");
  Error cloned = mine.CloneRepo(Context());
  ASSERT_FALSE(cloned) << cloned.Text();
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("mine/README.md")));
  Error pulled = Repo("mine").PullLocalRepo(Context());
  EXPECT_FALSE(pulled) << pulled.Text();

  CommitConfig release;
  release.tag = "v1.0.0";
  Config releaser = Repo("mine");
  auto hash = releaser.CommitRepo(Context(), release);
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  const std::string bare = emulator_->RepoPath("acme-org", "proto");
  EXPECT_EQ(Git({"-C", bare, "rev-parse", "v1.0.0^{commit}"}), *hash + "\n");

  // A second builder's clone cannot release the same version again, and the
  // remote tag stays where it was.
  Config theirs = Repo("theirs");
  ASSERT_FALSE(theirs.CloneRepo(Context()));
  Git({"-C", dir_.Join("theirs"), "tag", "-d", "v1.0.0"});
  const std::string tag_before = Git({"-C", bare, "rev-parse", "v1.0.0"});
  // Within the same second the same builder would make the very same tag
  // object, which counts as already pushed; a later release differs.
  const std::time_t first_second = std::time(nullptr);
  while (std::time(nullptr) == first_second) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Config again = Repo("theirs");
  auto refused = again.CommitRepo(Context(), release);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(Git({"-C", bare, "rev-parse", "v1.0.0"}), tag_before);
}

// What the emulator's hostile host says (terminal escapes around "repository
// closed") as it must reach the user: every control character a '?'.
constexpr char kTamed[] = "?]0;owned??[2J?[31mrepository closed?[0m";

// A hostile host ends each clone, pull and push with one printable error;
// what the clone made, the release tag and the host's references are as
// they were before.
TEST_F(SshRemote, AHostileHostEndsEachTransferWithOnePrintableError) {
  Config mine = Repo("mine");
  ASSERT_FALSE(mine.CloneRepo(Context()));
  const std::string bare = emulator_->RepoPath("acme-org", "proto");
  const std::string refs_before = Git({"-C", bare, "for-each-ref"});
  const std::string head_before = Git({"-C", dir_.Join("mine"), "rev-parse", "HEAD"});
  const std::string silent =
      "the git host " + emulator_->ssh_host() + ":2022 sent nothing for 1 s; giving up";

  // A folder that was there before a clone into it stays.
  std::filesystem::create_directory(dir_.Join("empty"));
  enum Operation { kClone, kCloneIntoEmpty, kPull, kRelease, kPushBranches };
  struct Case {
    emulator::Faults::GitHostFault fault;
    Operation operation;
    std::string text;
  };
  const std::vector<Case> cases = {
      {emulator::Faults::GIT_HOST_FAULT_ERROR_LINE, kClone,
       std::string("git: CloneRepo error: remote error: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_ERROR_LINE, kCloneIntoEmpty,
       std::string("git: CloneRepo error: remote error: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_ERROR_LINE, kPull,
       std::string("git: PullLocalRepo error: remote error: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_ERROR_STREAM, kClone,
       std::string("git: CloneRepo error: ssh: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_ERROR_STREAM, kRelease,
       std::string("git: CommitRepo error: ssh: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_REJECT_PUSHES, kRelease,
       std::string("git: CommitRepo error: the remote refused refs/tags/v9.0.0: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_REJECT_PUSHES, kPushBranches,
       std::string("git: CommitRepo error: the remote refused refs/heads/main: ") + kTamed},
      {emulator::Faults::GIT_HOST_FAULT_STALL, kClone, "git: CloneRepo error: " + silent},
      {emulator::Faults::GIT_HOST_FAULT_STALL, kPull, "git: PullLocalRepo error: " + silent},
      {emulator::Faults::GIT_HOST_FAULT_STALL, kRelease, "git: CommitRepo error: " + silent},
  };
  for (const auto& c : cases) {
    const std::string what = emulator::Faults::GitHostFault_Name(c.fault) + " " +
                             std::to_string(static_cast<int>(c.operation));
    emulator::Faults faults;
    faults.set_git_host_fault(c.fault);
    emulator_->SetFaults(faults);
    // Only a silent host is given a short limit: a busy machine may take a
    // second to log in.
    const bool stall = c.fault == emulator::Faults::GIT_HOST_FAULT_STALL;
    // A clone goes into folders that do not exist yet, or into an empty one.
    Config config = Repo(c.operation == kClone            ? "fresh/nested/clone"
                         : c.operation == kCloneIntoEmpty ? "empty"
                                                          : "mine");
    if (stall) config.idle_limit = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    Error error;
    if (c.operation == kClone || c.operation == kCloneIntoEmpty) {
      error = config.CloneRepo(Context());
    }
    if (c.operation == kPull) error = config.PullLocalRepo(Context());
    if (c.operation == kRelease || c.operation == kPushBranches) {
      CommitConfig release;
      if (c.operation == kRelease) release.tag = "v9.0.0";
      error = config.CommitRepo(Context(), release).error();
    }
    EXPECT_EQ(error.Text(), c.text) << what;
    if (stall) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("fresh"))) << what;
    EXPECT_TRUE(std::filesystem::is_directory(dir_.Join("empty"))) << what;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("empty"))) << what;
    EXPECT_EQ(Git({"-C", dir_.Join("mine"), "tag", "-l", "v9.0.0"}), "") << what;
    EXPECT_EQ(Git({"-C", dir_.Join("mine"), "rev-parse", "HEAD"}), head_before) << what;
    EXPECT_EQ(Git({"-C", bare, "for-each-ref"}), refs_before) << what;
  }
}

// Ctrl-C during a transfer the host never answers ends it at once, long
// before the idle limit, and takes the clone's folder back.
TEST_F(SshRemote, ACancelledTransferEndsPromptlyAndLeavesNothing) {
  emulator::Faults faults;
  faults.set_git_host_fault(emulator::Faults::GIT_HOST_FAULT_STALL);
  emulator_->SetFaults(faults);
  Config config = Repo("clone");
  config.idle_limit = std::chrono::seconds(60);
  Context ctx;
  const auto started = std::chrono::steady_clock::now();
  std::thread interrupt([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ctx.Cancel();
  });
  Error error = config.CloneRepo(ctx);
  interrupt.join();
  EXPECT_EQ(error.Text(), "git: CloneRepo error: ssh: cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("clone")));
}

TEST_F(SshRemote, HostKeyAndAuthenticationFailuresFetchNothing) {
  struct Case {
    std::string what;
    std::string known_hosts;
    std::string expected;
    ErrorKind kind;  // carried past libgit2, which passes on only a text
  };
  // Another valid ECDSA P-256 key than the host's.
  auto keygen = RunProcess(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", dir_.Join("other")},
      {{"PATH", "/usr/bin:/bin"}}, "");
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  std::string other_line = ReadFile(dir_.Join("other.pub"));
  std::size_t blob = other_line.find(' ') + 1;
  const std::string other_key = other_line.substr(blob, other_line.find(' ', blob) - blob);
  const std::vector<Case> cases = {
      {"unknown host", "# nothing trusted\n", "ssh: handshake failed: knownhosts: key is unknown",
       ErrorKind::kHostKeyUnknown},
      {"changed host key", KnownHostsLine(other_key), "ssh: handshake failed",
       ErrorKind::kHostKeyChanged},
  };
  for (const auto& c : cases) {
    WriteFile(dir_.Join("home/.ssh/known_hosts"), c.known_hosts);
    Config config = Repo("clone");
    Error error = config.CloneRepo(Context());
    ASSERT_TRUE(error) << c.what;
    EXPECT_NE(error.Text().find(c.expected), std::string::npos) << c.what << ": " << error.Text();
    EXPECT_EQ(error.Kind(), c.kind) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("clone/.git"))) << c.what;
  }
  // A changed key must not read as an unknown one: that advice would trust it.
  WriteFile(dir_.Join("home/.ssh/known_hosts"), KnownHostsLine(other_key));
  Config changed = Repo("clone");
  EXPECT_EQ(changed.CloneRepo(Context()).Text().find("key is unknown"), std::string::npos);

  // A key the host does not know for this user.
  WriteFile(dir_.Join("home/.ssh/known_hosts"), KnownHostsLine(emulator_->ssh_host_key()));
  Config stranger = Repo("clone");
  stranger.email = "someone@acme.example";
  stranger.url = "ssh://someone@acme.example@" + emulator_->ssh_host() + ":2022/p/acme-org/r/proto";
  Error refused = stranger.CloneRepo(Context());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("ssh: handshake failed"), std::string::npos) << refused.Text();
  EXPECT_TRUE(refused.Is(ErrorKind::kHandshakeFailed)) << refused.Text();
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("clone/.git")));
}

}  // namespace
}  // namespace vyra::git
