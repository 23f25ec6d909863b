#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/tmux_pane.h"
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
    TmuxPane pane;
    pane.Start({VYRA_BINARY, "--lite", "get", "acme"},
               {{"TERM", term}, {"HOME", vyra_.home()}, {"VYRA_PRODUCTS_HOST", "127.0.0.1:1"}}, 160,
               20);
    EXPECT_NE(pane.WaitForExit(), -1) << "the command did not finish in its pane";
    return pane.Raw();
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
