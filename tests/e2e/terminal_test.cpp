#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/vyra_env.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// A fetch whose platform cannot be reached: it shows a spinner, which fails,
// then the error with the hint naming the address and its setting.
class UnreachablePlatform : public ::testing::Test {
 protected:
  UnreachablePlatform() { vyra_.env()["VYRA_PRODUCTS_HOST"] = "127.0.0.1:1"; }

  // Runs the fetch in a tmux pane whose terminal is `term` and returns the
  // bytes the program wrote to it.
  std::string InTerminal(const std::string& term) {
    // A server of its own for each run: the one just told to end may still
    // hold its socket, and a new session there fails.
    const std::string socket = "vyra-test-" + std::to_string(getpid()) + "-" + term;
    const std::string raw = vyra_.home() + "/pane-" + term + ".log";
    const std::string done = vyra_.home() + "/done-" + term;
    const std::string command = "sleep 0.5; env TERM=" + term + " HOME='" + vyra_.home() +
                                "' VYRA_PRODUCTS_HOST=127.0.0.1:1 '" + VYRA_BINARY +
                                "' --lite get acme; touch '" + done + "'; sleep 60";
    auto tmux = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}}, "");
    };
    EXPECT_EQ(tmux({"new-session", "-d", "-x", "160", "-y", "20", command}).exit_code, 0);
    EXPECT_EQ(tmux({"pipe-pane", "-o", "cat >>'" + raw + "'"}).exit_code, 0);
    for (int i = 0; i < 600 && !fs::exists(done); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tmux({"kill-server"});
    EXPECT_TRUE(fs::exists(done)) << "the command did not finish in its pane";
    return ReadFile(raw);
  }

  VyraRun vyra_;
};

TEST_F(UnreachablePlatform, TheErrorNamesTheHostAndItsSetting) {
  ProcessResult result = vyra_.Run({"--lite", "get", "acme"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.rfind("  ERROR   Retrieving definitions repo for acme\n  ERROR   ", 0), 0U)
      << result.out;
  EXPECT_TRUE(
      result.out.ends_with("\n  HINT   The platform was tried at 127.0.0.1:1; the setting "
                           "VYRA_PRODUCTS_HOST chooses that address.\n"))
      << result.out;
  // Into a pipe only the spinner's final line shows, without escape sequences.
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST_F(UnreachablePlatform, ADumbTerminalGetsNoEscapeSequences) {
  // A terminal that takes them sees the spinner drawn in place...
  const std::string xterm = InTerminal("xterm");
  EXPECT_NE(xterm.find("\r\x1b[2K"), std::string::npos) << xterm;
  // ...a dumb one only the final lines, as plain text.
  const std::string dumb = InTerminal("dumb");
  EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
  EXPECT_NE(dumb.find("  ERROR   Retrieving definitions repo for acme\r\n"), std::string::npos)
      << dumb;
}

}  // namespace
}  // namespace vyra::testing
