// vyra init walked through as a new builder would, the browser played by the
// emulator and the answers typed one after the other.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"
#include "util/sys/subprocess.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// vyra with a standard input the test writes to as the run goes on.
class Interactive {
 public:
  Interactive(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& output) {
    std::vector<std::string> argv = {VYRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    sys::Command command{.argv = argv,
                         .inherit_env = false,
                         .in = sys::Input::kPipe,
                         .out = sys::Output::kFile,
                         .out_path = output,
                         .err = sys::Output::kStdout};
    command.env.assign(env.begin(), env.end());
    auto started = sys::Child::Start(command);
    if (!started) throw std::runtime_error("spawn");
    child_ = std::move(*started);
  }

  void Type(const std::string& text) {
    ASSERT_EQ(write(child_.Stdin().Get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void CloseInput() { child_.Stdin().Reset(); }
  int Wait() { return child_.Wait().ShellCode(); }

 private:
  // Killed when the test ends before it did.
  sys::Child child_;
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
