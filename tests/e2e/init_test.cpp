// vyra init walked through as a new builder would, the browser played by the
// emulator and the answers typed one after the other.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"

extern char** environ;

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// vyra with a standard input the test writes to as the run goes on.
class Interactive {
 public:
  Interactive(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& output) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_text = {VYRA_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input_ = in[1];
  }
  ~Interactive() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Type(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    close(input_);
    input_ = -1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool waited_ = false;
};

// Named for the sign-in suites: the browser sign-in needs the fixed port.
class SignInInit : public SignedIn {
 protected:
  SignInInit() {
    fs::remove(vyra_.home() + "/.vyra.yaml");
    MakeExecutable(vyra_.home() + "/bin/xdg-open",
                   "#!/bin/sh\nexec >>\"$HOME/browser.log\" 2>&1 </dev/null\n\"" +
                       std::string(VYRA_EMULATOR_BINARY) +
                       "\" browse --ca-file \"$VYRA_CA_FILE\" \"$1\"\n");
  }
};

TEST_F(SignInInit, ANewBuilderIsSignedInKeyedAndGetsTheChosenRepositories) {
  const std::string output = vyra_.home() + "/init.out";
  Interactive init({"init"}, vyra_.env(), output);
  init.Type("y\n");
  // The key appears once sign-in is done; registering it is the builder's
  // part before pressing enter.
  const std::string key = vyra_.home() + "/.ssh/vyra_build.pub";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(key) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(key)) << ReadFile(output);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RegisterKey();
  init.Type("\n");
  // Google Cloud and Acme Corp, then the first product listed.
  init.Type("1,2\n");
  init.Type("1\n");
  init.CloseInput();
  int exit_code = init.Wait();
  const std::string out = ReadFile(output);
  ASSERT_EQ(exit_code, 0) << out;
  for (const char* text : {"Welcome to the Vyra Build CLI", "1. Complete the sign in flow",
                           "Please select the organisation definitions you want to download:",
                           "Please select the products you want to download:", "Happy building 🚀",
                           "/university/overview"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  EXPECT_TRUE(fs::exists(vyra_.home() + "/vyra.build/google/define/.git"));
  EXPECT_TRUE(fs::exists(vyra_.home() + "/vyra.build/acme/define/.git"));
  EXPECT_TRUE(fs::exists(vyra_.home() + "/vyra.build/acme/build/pr/.git"));
}

TEST_F(SignInInit, NoAtTheFirstQuestionEndsBeforeAnyNetworkAccess) {
  vyra_.env()["VYRA_PRODUCTS_HOST"] = "127.0.0.1:9";
  vyra_.env()["VYRA_GOOGLE_TOKEN_URL"] = "https://127.0.0.1:9";
  ProcessResult declined = vyra_.Run({"init"}, "n\n");
  EXPECT_EQ(declined.exit_code, 0) << declined.out;
  EXPECT_NE(declined.out.find("selected 'n', aborting initialisation."), std::string::npos)
      << declined.out;
  EXPECT_FALSE(fs::exists(vyra_.home() + "/.ssh/vyra_build"));
}

}  // namespace
}  // namespace vyra::testing
