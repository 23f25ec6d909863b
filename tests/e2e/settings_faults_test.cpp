// The settings file under faults: a process killed while it stores renewed
// tokens, and a disk with no room for the new file. The file always reads as
// one whole state, keeps its owner-only mode and has no leftovers beside it.
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "e2e/emulator_process.h"
#include "e2e/signed_in.h"
#include "e2e/vyra_env.h"
#include "settings/config.h"
#include "util/base64.h"
#include "util/sys/subprocess.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// The names beside the settings file that a write of it may have made.
std::vector<std::string> Leftovers(const std::string& home) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".vyra.yaml", 0) == 0 && name != ".vyra.yaml") found.push_back(name);
  }
  return found;
}

std::string Value(const settings::SettingsNode& root, const std::string& section,
                  const std::string& key) {
  auto outer = root.children.find(section);
  if (outer == root.children.end()) return "";
  auto inner = outer->second.children.find(key);
  return inner == outer->second.children.end() ? "" : inner->second.scalar;
}

// The OpenID Connect at_hash of an access token.
std::string AtHash(const std::string& access_token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(access_token.data()), access_token.size(), digest);
  return EncodeBase64Url(std::string(reinterpret_cast<char*>(digest), SHA256_DIGEST_LENGTH / 2));
}

// A user who signed in through the browser (played by the emulator), so the
// stored refresh token is one the token endpoint knows.
class SignInThenRefresh : public ::testing::Test {
 protected:
  SignInThenRefresh() {
    for (const auto& [name, value] : emulator_.settings()) vyra_.env()[name] = value;
    const std::string bin = vyra_.home() + "/bin";
    fs::create_directories(bin);
    MakeExecutable(bin + "/xdg-open",
                   "#!/bin/sh\nexec \"$EMULATOR\" browse --ca-file \"$VYRA_CA_FILE\" \"$1\" "
                   ">/dev/null 2>&1 </dev/null\n");
    vyra_.env()["PATH"] = bin + ":" + vyra_.env()["PATH"];
    vyra_.env()["EMULATOR"] = VYRA_EMULATOR_BINARY;
  }

  std::string SettingsPath() const { return vyra_.home() + "/.vyra.yaml"; }

  // Checks that the settings file is one whole state: it parses, it holds
  // the three tokens of one answer (the identity token's at_hash is that of
  // the access token) and it is owner-only. Returns the identity token.
  std::string CheckWhole() {
    struct stat status {};
    EXPECT_EQ(stat(SettingsPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto root = settings::ParseSettings(ReadFile(SettingsPath()));
    EXPECT_TRUE(root.ok()) << ReadFile(SettingsPath());
    if (!root.ok()) return "";
    const std::string access = Value(*root, "auth", "access_token");
    const std::string id = Value(*root, "auth", "id_token");
    EXPECT_FALSE(Value(*root, "auth", "refresh_token").empty());
    auto claims = DecodeJwtClaims(id);
    EXPECT_TRUE(claims.ok()) << id;
    if (claims.ok()) {
      EXPECT_EQ((*claims)["email"], "builder@acme.example");
      EXPECT_EQ((*claims)["at_hash"], AtHash(access)) << "tokens of two answers";
    }
    return id;
  }

  EmulatorProcess emulator_;
  VyraRun vyra_;
};

// The driver renews the sign-in over and over and is killed at random
// moments, a thousand renewals in all; after every kill the file is whole.
TEST_F(SignInThenRefresh, AProcessKilledWhileStoringTokensLeavesOneWholeState) {
  ProcessResult login = vyra_.Run({"login"});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  const std::string first = CheckWhole();

  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  int refreshed = 0;
  int kills = 0;
  while (refreshed < 1000) {
    std::string count = std::to_string(1000 - refreshed);
    sys::Command command{.argv = {VYRA_REFRESH_DRIVER, count},
                         .inherit_env = false,
                         .in = sys::Input::kInherit,
                         .err = sys::Output::kInherit};
    command.env.assign(vyra_.env().begin(), vyra_.env().end());
    auto driver = sys::Child::Start(command);
    ASSERT_TRUE(driver) << driver.error().Text();
    const int out = driver->Stdout().Get();
    const pid_t pid = driver->Pid();

    // Lets it store its first renewal, then kills it a random while later:
    // in the middle of another renewal, a write, or between the two.
    std::string output;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      int wait_ms = 100;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        wait_ms = static_cast<int>(left);
      }
      pollfd wait{out, POLLIN, 0};
      if (poll(&wait, 1, wait_ms) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(out, buffer, sizeof buffer);
      if (got <= 0) ended = true;
      if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
      if (!deadline && output.find("refreshed ") != std::string::npos) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(random));
      }
    }
    const sys::Exit exit = driver->Kill();
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(out, buffer, sizeof buffer)) > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    }
    if (exit.signal != 0) ++kills;
    if (exit.signal == 0) ASSERT_EQ(exit.code, 0) << output;
    int round = 0;
    for (std::size_t at = output.find("refreshed "); at != std::string::npos;
         at = output.find("refreshed ", at + 1)) {
      ++round;
    }
    ASSERT_GT(round, 0) << "no renewal within a minute: " << output;
    refreshed += round;
    CheckWhole();
    // A kill may leave this run's temporary file at most; the next write
    // clears it.
    for (const std::string& name : Leftovers(vyra_.home())) {
      EXPECT_NE(name.find(".tmp-" + std::to_string(pid) + "-"), std::string::npos) << name;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(kills, 10);
  // The next write clears whatever a kill left.
  ProcessResult after = RunProcess({VYRA_REFRESH_DRIVER, "1"}, vyra_.env(), "");
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(CheckWhole(), first);
  EXPECT_EQ(Leftovers(vyra_.home()), std::vector<std::string>());
}

// A home folder on a small file system filled to the last byte.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = mount_point_.Join("home");
    fs::create_directories(home_);
    if (mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "a small file system cannot be mounted here (" << std::strerror(errno)
                   << "); this needs root";
    }
    mounted_ = true;
    vyra_.env()["HOME"] = home_;
  }
  void TearDown() override {
    if (mounted_) umount2(home_.c_str(), MNT_DETACH);
  }

  // Fills the file system with one file until a write fails.
  void Fill() {
    int fd = open((home_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial page too.
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }

  TempDir mount_point_;
  std::string home_;
  bool mounted_ = false;
  VyraRun vyra_;
};

TEST_F(FullDisk, TheSettingsFileStaysAsItWasAndTheErrorNamesIt) {
  const std::string settings = home_ + "/.vyra.yaml";
  const std::string text = "auth:\n    access_token: access\n    id_token: " +
                           Token(R"({"email":"builder@acme.example","exp":4102444800})") +
                           "\n    refresh_token: refresh\n";
  WriteFile(settings, text);
  chmod(settings.c_str(), 0600);
  Fill();

  // Naming a microservice stores it as the default: the first write of the run.
  ProcessResult run = vyra_.Run({"build", "acme.pr.resources.users.v1"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(settings), std::string::npos) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("No space left on device"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(ReadFile(settings), text);
  struct stat status {};
  ASSERT_EQ(stat(settings.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(Leftovers(home_), std::vector<std::string>());

  // A first run, with no settings file yet, says the same.
  fs::remove(settings);
  Fill();
  ProcessResult first = vyra_.Run({"--version"});
  EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
  EXPECT_NE((first.out + first.err).find("No space left on device"), std::string::npos)
      << first.out << first.err;
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_EQ(Leftovers(home_), std::vector<std::string>());
}

}  // namespace
}  // namespace vyra::testing
