#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The widget driver in a tmux pane of its own: the test types keys into it
// and reads the screen as a user would see it, and every byte written to it.
class WidgetPane : public ::testing::Test {
 protected:
  ~WidgetPane() override {
    if (started_) Tmux({"kill-server"});
  }

  // Starts the pane: it prints `above` and a line feed, runs the driver with
  // `args` (and the terminal type `term`), records the terminal's settings
  // afterwards and stays to be read.
  void Start(const std::vector<std::string>& args, int columns = 100, int rows = 20,
             const std::string& term = "", const std::string& above = "above") {
    const std::string go = Quoted(dir_.Join("go"));
    // The pane waits for its log to be set up, so that every byte reaches it.
    std::string command =
        "while [ ! -e " + go + " ]; do sleep 0.05; done; printf '%s\\n' " + Quoted(above) + "; ";
    if (!term.empty()) command += "TERM=" + term + " ";
    command += Quoted(VYRA_WIDGET_DRIVER);
    for (const std::string& arg : args) command += " " + Quoted(arg);
    command += "; stty -a >" + Quoted(dir_.Join("stty")) + "; touch " + Quoted(dir_.Join("done")) +
               "; sleep 120";
    ASSERT_EQ(Tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
                    command})
                  .exit_code,
              0);
    started_ = true;
    ASSERT_EQ(Tmux({"pipe-pane", "-o", "cat >>" + Quoted(dir_.Join("raw"))}).exit_code, 0);
    WriteFile(dir_.Join("go"), "");
  }

  ProcessResult Tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"LANG", "C.UTF-8"}},
                      "");
  }

  // The screen's lines, without the empty ones at its end.
  std::vector<std::string> Screen() const {
    std::vector<std::string> lines;
    const std::string text = Tmux({"capture-pane", "-p"}).out;
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
      start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  // Waits until the screen shows `text` (on a slow machine too).
  bool WaitForScreen(const std::string& text) const {
    return WaitFor([&] { return Joined(Screen()).find(text) != std::string::npos; });
  }

  // Waits until the driver has ended.
  bool WaitForEnd() const {
    return WaitFor([&] { return fs::exists(dir_.Join("done")); });
  }

  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }

  // Resizes the window and waits until the program's terminal has the new
  // size: tmux passes a resize on to the terminal a moment later.
  void Resize(int columns, int rows) const {
    ASSERT_EQ(Tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)})
                  .exit_code,
              0);
    std::string tty = Tmux({"display-message", "-p", "#{pane_tty}"}).out;
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    const std::string size = std::to_string(rows) + " " + std::to_string(columns) + "\n";
    ASSERT_TRUE(WaitFor([&] {
      return RunProcess({"/bin/stty", "-F", tty, "size"}, {}, "").out == size;
    })) << "the terminal "
        << tty << " did not take the size " << size;
  }

  void Keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(Tmux(args).exit_code, 0);
  }

  std::string Raw() const { return ReadFile(dir_.Join("raw")); }
  std::string TerminalSettings() const { return ReadFile(dir_.Join("stty")); }

  TempDir dir_;
  // A server of its own for every test: one that was just told to end may
  // still hold its socket.
  std::string socket_ = "vyra-widgets-" + std::to_string(getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  bool started_ = false;
};

TEST_F(WidgetPane, ArrowKeysAndEnterChooseOneOption) {
  Start({"one", "alpha", "beta", "gamma"});
  ASSERT_TRUE(WaitForScreen("> alpha")) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick one:\n"
            "> alpha\n"
            "  beta\n"
            "  gamma\n");
  Keys({"Down", "Down", "Up", "Down", "Enter"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  // The list made way for one line with the question and the answer.
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick one: gamma\n"
            "chosen: 2\n");
  // The cursor was hidden while the list showed, and shown again.
  const std::string raw = Raw();
  EXPECT_NE(raw.find("\x1b[?25l"), std::string::npos);
  EXPECT_GT(raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l"));
}

TEST_F(WidgetPane, SpaceTogglesAndEnterConfirmsInTheOrderChosen) {
  Start({"many", "--chosen", "1", "alpha", "beta", "gamma", "delta"});
  ASSERT_TRUE(WaitForScreen("> [ ] alpha")) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick some:\n"
            "> [ ] alpha\n"
            "  [x] beta\n"
            "  [ ] gamma\n"
            "  [ ] delta\n");
  // Check gamma, uncheck beta, check alpha, check beta again.
  Keys({"Down", "Down", "Space", "Up", "Space", "Up", "Space", "Down", "Space"});
  ASSERT_TRUE(WaitForScreen("> [x] beta")) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick some:\n"
            "  [x] alpha\n"
            "> [x] beta\n"
            "  [x] gamma\n"
            "  [ ] delta\n");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick some: gamma, alpha, beta\n"
            "chosen: 2,0,1\n");
}

TEST_F(WidgetPane, TheWindowScrollsWhenTheSelectorLeavesIt) {
  Start({"one", "--rows", "3", "item 1", "item 2", "item 3", "item 4", "item 5", "item 6"});
  ASSERT_TRUE(WaitForScreen("> item 1")) << Joined(Screen());
  Keys({"Down", "Down", "Down", "Down"});
  ASSERT_TRUE(WaitForScreen("> item 5")) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick one:\n"
            "  item 3\n"
            "  item 4\n"
            "> item 5\n");
  Keys({"Up", "Up", "Up"});
  ASSERT_TRUE(WaitForScreen("> item 2")) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick one:\n"
            "> item 2\n"
            "  item 3\n"
            "  item 4\n");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  EXPECT_EQ(Screen().back(), "chosen: 1");
}

TEST_F(WidgetPane, AResizedWindowDoesNotBreakTheRedraw) {
  const std::string tail(50, 'x');
  std::string above;
  for (int i = 1; i <= 10; ++i) above += "above " + std::to_string(i) + (i < 10 ? "\n" : "");
  Start({"one", "first " + tail, "second " + tail, "third " + tail}, 100, 20, "", above);
  ASSERT_TRUE(WaitForScreen("> first")) << Joined(Screen());

  // The list as the screen shows it from the line before its question: the
  // line above it must still be there, and nothing of an earlier drawing below.
  auto list = [this] {
    const std::vector<std::string> screen = Screen();
    std::size_t question = 0;
    while (question < screen.size() && screen[question] != "  INPUT   Pick one:") ++question;
    if (question == 0 || question == screen.size()) return Joined(screen);
    return Joined(
        std::vector<std::string>(screen.begin() + static_cast<long>(question) - 1, screen.end()));
  };

  // Narrower: the terminal wraps the drawn lines over two rows each (and
  // pushes what no longer fits above into its history); the next drawing
  // clears them all and cuts its lines to the new width.
  Resize(30, 20);
  Keys({"Down"});
  ASSERT_TRUE(WaitForScreen("> second")) << Joined(Screen());
  EXPECT_EQ(list(),
            "above 10\n"
            "  INPUT   Pick one:\n"
            "  first " +
                std::string(21, 'x') +
                "\n"
                "> second " +
                std::string(20, 'x') +
                "\n"
                "  third " +
                std::string(21, 'x') + "\n");

  // Wider again: the lines take the width back.
  Resize(70, 20);
  Keys({"Down"});
  ASSERT_TRUE(WaitForScreen("> third")) << Joined(Screen());
  EXPECT_EQ(list(),
            "above 10\n"
            "  INPUT   Pick one:\n"
            "  first " +
                tail +
                "\n"
                "  second " +
                tail +
                "\n"
                "> third " +
                tail + "\n");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  EXPECT_EQ(Screen().back(), "chosen: 2");
}

TEST_F(WidgetPane, CtrlCRestoresTheTerminal) {
  Start({"many", "alpha", "beta"});
  ASSERT_TRUE(WaitForScreen("> [ ] alpha")) << Joined(Screen());
  Keys({"Space", "C-c"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()), "above\nerror: interrupted\n");
  const std::string settings = TerminalSettings();
  EXPECT_TRUE(RE2::PartialMatch(settings, R"((^|\s)echo(\s|$))")) << settings;
  EXPECT_TRUE(RE2::PartialMatch(settings, R"((^|\s)icanon(\s|$))")) << settings;
  EXPECT_TRUE(RE2::PartialMatch(settings, R"((^|\s)isig(\s|$))")) << settings;
  const std::string raw = Raw();
  EXPECT_GT(raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l"));
}

TEST_F(WidgetPane, SpinnerLinesAreRedrawnInPlaceAndLeaveTheirFinalLines) {
  Start({"spinners"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            " INFO  halfway\n"
            " SUCCESS  job 0 finished\n"
            "  ERROR   job 1 failed\n"
            " SUCCESS  job 2 finished\n"
            "spinners: done\n");
  // The three lines were drawn together many times, each time after the
  // cursor went back up over them.
  const std::string raw = Raw();
  EXPECT_GE(CountOf(raw, "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"), 6U) << raw;
  for (const char* text : {"job 0 step 3", "job 1 step 3", "job 2 step 3"}) {
    EXPECT_NE(raw.find(text), std::string::npos) << text;
  }
}

TEST_F(WidgetPane, ATerminalWithoutEscapeSequencesGetsTheNumberedList) {
  Start({"one", "alpha", "beta"}, 100, 20, "dumb");
  ASSERT_TRUE(WaitForScreen("Type a number from 1 to 2:")) << Joined(Screen());
  Keys({"2", "Enter"});
  ASSERT_TRUE(WaitForEnd()) << Joined(Screen());
  EXPECT_EQ(Joined(Screen()),
            "above\n"
            "  INPUT   Pick one:\n"
            "  1) alpha\n"
            "  2) beta\n"
            "Type a number from 1 to 2: 2\n"
            "\n"
            "chosen: 1\n");
  EXPECT_EQ(Raw().find('\x1b'), std::string::npos) << Raw();
}

}  // namespace
}  // namespace vyra::testing
