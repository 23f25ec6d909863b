#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "e2e/signed_in.h"
#include "e2e/tmux_pane.h"
#include "e2e/vyra_env.h"

namespace vyra::testing {
namespace {

// Ctrl-C at a question typed on a terminal ends the run at once: exit 130,
// one line naming the question, the terminal as it was. Nothing typed after
// it is taken for an answer.
TEST(PromptInterrupt, CtrlCAtAQuestionEndsTheRunAtOnce) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string question;
    bool expired_sign_in;
  };
  const Case cases[] = {
      {"yes/no question of the sign-in gate",
       {"get", "acme"},
       "You are not logged in.  Log in now? (y|n):",
       true},
      {"free text question",
       {"login", "--no-launch-browser"},
       "Please input the access token provided in your browser:",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VyraRun vyra;
    // A sign-in that has expired with nothing to renew it: the gate asks.
    if (c.expired_sign_in) {
      WriteFile(vyra.home() + "/.vyra.yaml",
                "auth:\n    access_token: access\n    id_token: " +
                    Token(R"({"email":"builder@acme.example","exp":1000})") + "\n");
    }
    vyra.env()["TERM"] = "xterm";
    vyra.env()["NO_COLOR"] = "1";
    TmuxPane pane;
    std::vector<std::string> argv = {VYRA_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    pane.Start(argv, vyra.env());
    ASSERT_TRUE(pane.WaitForScreen(c.question)) << pane.Screen();

    const auto pressed = std::chrono::steady_clock::now();
    pane.Keys({"C-c"});
    pane.Keys({"y", "Enter"});
    const int status = pane.WaitForExit();
    const auto took = std::chrono::steady_clock::now() - pressed;

    EXPECT_EQ(status, 130) << pane.Screen();
    // Ended by the program itself, well before the fallback that kills it.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    const std::string screen = pane.Screen();
    EXPECT_NE(screen.find("  ERROR   cancelled at \"" + c.question + "\"\n"), std::string::npos)
        << screen;
    // Nothing that follows a taken answer ran.
    EXPECT_EQ(screen.find("Select the account"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("the right format"), std::string::npos) << screen;
    const std::string settings = pane.TerminalSettings();
    EXPECT_TRUE(RE2::PartialMatch(settings, R"((^|\s)echo(\s|$))")) << settings;
    EXPECT_TRUE(RE2::PartialMatch(settings, R"((^|\s)icanon(\s|$))")) << settings;
  }
}

}  // namespace
}  // namespace vyra::testing
