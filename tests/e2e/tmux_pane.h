#ifndef VYRA_TESTS_E2E_TMUX_PANE_H_
#define VYRA_TESTS_E2E_TMUX_PANE_H_

// The built program on a terminal of its own: a tmux pane that a test types
// keys into and reads as a user would see it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace vyra::testing {

// `text` quoted for the shell.
inline std::string ShellQuoted(const std::string& text) {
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

class TmuxPane {
 public:
  TmuxPane() = default;
  ~TmuxPane() {
    if (started_) Tmux({"kill-server"});
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Runs `argv` with exactly `env` in a pane of `columns` × `rows`. When it
  // ends, its exit status, the terminal's settings and the moment it ended
  // are recorded, and the pane stays to be read.
  void Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int columns = 120, int rows = 30) {
    const std::string go = ShellQuoted(dir_.Join("go"));
    // The pane waits for its log to be set up, so that every byte reaches it.
    std::string command = "while [ ! -e " + go + " ]; do sleep 0.05; done; env -i";
    for (const auto& [name, value] : env) command += " " + ShellQuoted(name + "=" + value);
    for (const std::string& arg : argv) command += " " + ShellQuoted(arg);
    command += "; echo $? >" + ShellQuoted(dir_.Join("status")) + "; stty -a >" +
               ShellQuoted(dir_.Join("stty")) + "; sleep 120";
    ASSERT_EQ(Tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
                    command})
                  .exit_code,
              0);
    started_ = true;
    ASSERT_EQ(Tmux({"pipe-pane", "-o", "cat >>" + ShellQuoted(dir_.Join("raw"))}).exit_code, 0);
    WriteFile(dir_.Join("go"), "");
  }

  void Keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(Tmux(args).exit_code, 0);
  }

  // The screen's lines, blanks at their ends and empty lines at its end cut.
  std::string Screen() const {
    std::string screen;
    std::string text = Tmux({"capture-pane", "-p"}).out;
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      screen += line + "\n";
      start = end + 1;
    }
    while (screen.ends_with("\n\n")) screen.pop_back();
    return screen == "\n" ? "" : screen;
  }

  // Waits (a minute at most) until the screen shows `text`.
  bool WaitForScreen(const std::string& text) const {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; });
  }

  // Waits until the program has ended; then its exit status, else -1.
  int WaitForExit() const {
    if (!WaitFor([&] { return ReadFile(dir_.Join("status")).ends_with("\n"); })) return -1;
    // tmux hands the last bytes to the log a moment after they were shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::stoi(ReadFile(dir_.Join("status")));
  }

  // Every byte the program wrote to its terminal.
  std::string Raw() const { return ReadFile(dir_.Join("raw")); }
  // `stty -a` of the terminal after the program ended.
  std::string TerminalSettings() const { return ReadFile(dir_.Join("stty")); }

 private:
  ProcessResult Tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"LANG", "C.UTF-8"}},
                      "");
  }

  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  TempDir dir_;
  // A server of its own for every pane: one that was just told to end may
  // still hold its socket.
  std::string socket_ = "vyra-pane-" + std::to_string(getpid()) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(this));
  bool started_ = false;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_TMUX_PANE_H_
