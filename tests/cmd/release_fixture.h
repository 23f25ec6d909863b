#ifndef VYRA_TESTS_CMD_RELEASE_FIXTURE_H_
#define VYRA_TESTS_CMD_RELEASE_FIXTURE_H_

// A builder's machine beside the emulator, for the commands that release:
// the emulator in-process with its git host over SSH, an RSA key registered
// for the builder, both repositories of acme.pr cloned into the workspace by
// the git module, and clients over TLS. Tests call the run functions with a
// scripted console and polls that do not sleep.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmdutil/release.h"
#include "emulator/emulator.h"
#include "platform/clients.h"
#include "platform/connection.h"
#include "resource/namer.h"
#include "settings/config.h"
#include "support/run_process.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"
#include "util/jwt.h"

namespace vyra::testing {

inline constexpr char kBuilder[] = "builder@acme.example";

class ReleaseTest : public ::testing::Test {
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

  // Starts the emulator (the demo fixture when `fixture` is empty) and
  // clones the definitions of acme and the build repository of acme.pr.
  void Start(const std::string& fixture = "") {
    emulator::EmulatorOptions options;
    options.data_dir = dir_.Join("emulator");
    options.ssh_address = "auto";
    options.fixture_text = fixture;
    auto started = emulator::Emulator::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    emulator_ = std::move(*started);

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

    auto settings = settings::ParseSettings(
        "auth:\n  id_token: " + EncodeBase64Url(R"({"alg":"RS256"})") + "." +
        EncodeBase64Url(std::string(R"({"email":")") + kBuilder + R"(","exp":4102444800})") +
        ".sig\n");
    ASSERT_TRUE(settings.ok());
    cfg_ = std::make_unique<settings::Cfg>(home() + "/.vyra.yaml", *settings);

    workspace_.root_dir = home() + "/vyra.build";
    workspace_.console_url = "https://console.vyra.example";
    ctx_.metadata.emplace_back("authorization", "Bearer test-token");
    auto channel = platform::NewServerConnection(ctx_, emulator_->host(), {emulator_->ca_file()});
    ASSERT_TRUE(channel.ok()) << channel.error().Text();
    products_ = std::make_shared<platform::ProductsClient>(*channel);
    dbd_ = std::make_shared<platform::DbdClient>(*channel);
    gen_ = std::make_shared<platform::GenClient>(*channel);

    Clone("acme-org", "proto", DefineDir());
    Clone("acme-org", "product.pr", BuildDir());
  }

  void Clone(const std::string& project, const std::string& repo, const std::string& path) {
    git::Config handle = cmdutil::RepoHandle(access(), path, kBuilder);
    handle.url = resource::NewSourceRepoSshUrl(emulator_->ssh_host(), project, repo, kBuilder);
    Error cloned = handle.CloneRepo(ctx_);
    ASSERT_FALSE(cloned) << cloned.Text();
  }

  std::string home() const { return dir_.Join("home"); }
  std::string DefineDir() const { return workspace_.root_dir + "/acme/define"; }
  std::string BuildDir() const { return workspace_.root_dir + "/acme/build/pr"; }
  cmdutil::RepoAccess access() const { return {home(), ""}; }

  // Polls that follow each other at once.
  static platform::PollTiming NoWait() {
    return {std::chrono::nanoseconds(0), [](std::chrono::nanoseconds) {}};
  }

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

  std::vector<emulator::RecordedRequest> RequestsTo(const std::string& method) const {
    std::vector<emulator::RecordedRequest> matching;
    for (const auto& request : emulator_->Requests()) {
      if (request.MethodName() == method) matching.push_back(request);
    }
    return matching;
  }

  template <typename Message>
  Message LastRequest(const std::string& method) const {
    auto requests = RequestsTo(method);
    Message message;
    EXPECT_FALSE(requests.empty()) << "no " << method;
    if (!requests.empty()) EXPECT_TRUE(message.ParseFromString(requests.back().payload));
    return message;
  }

  void SetFaults(const std::function<void(emulator::Faults&)>& change) {
    emulator::Faults faults;
    change(faults);
    emulator_->SetFaults(faults);
  }

  static inline TempDir* key_dir_ = nullptr;
  TempDir dir_;
  std::unique_ptr<emulator::Emulator> emulator_;
  std::unique_ptr<settings::Cfg> cfg_;
  resource::Workspace workspace_;
  Context ctx_;
  std::shared_ptr<platform::ProductsClient> products_;
  std::shared_ptr<platform::DbdClient> dbd_;
  std::shared_ptr<platform::GenClient> gen_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_CMD_RELEASE_FIXTURE_H_
