/*
 * Runs real programs and shells to check exit texts, captured output, PATH lookup and
 * cancellation, and compares the argument lists built for each platform. The running cases need a
 * Unix system with sh, echo and sleep on PATH. Cancellation is judged by the clock: a command that
 * would sleep for 5 s has to be back within 3 s.
 */
#include "util/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/browser.h"
#include "support/temp_dir.h"

namespace vyra {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

TEST(ProcessTest, ShellAndBrowserArgv) {
  EXPECT_EQ(ShellArgv("windows", "dir /b"), (Argv{"cmd", "/C", "dir /b"}));
  EXPECT_EQ(ShellArgv("linux", "ls -l"), (Argv{"sh", "-c", "ls -l"}));
  EXPECT_EQ(ShellArgv("darwin", "ls"), (Argv{"sh", "-c", "ls"}));

  // The ampersand matters: the address has to stay one argument, with no shell in between that
  // would split the command there.
  const std::string url = "https://example.test/login?a=1&b=2";
  EXPECT_EQ(console::BrowserArgv("windows", url),
            (Argv{"rundll32.exe", "url.dll,FileProtocolHandler", url}));
  EXPECT_EQ(console::BrowserArgv("linux", url), (Argv{"xdg-open", url}));
  EXPECT_EQ(console::BrowserArgv("darwin", url), (Argv{"xdg-open", url}));
}

// Both streams land in one string, so the order checks fail if they are collected apart and joined
// afterwards.
TEST(ProcessTest, RunBashCommandKeepsOutputInOrderWritten) {
  struct Case {
    const char* command;
    std::string error;  // empty for success
    std::string output;
  };
  const Case cases[] = {
      {"echo out; echo err 1>&2; exit 3", "exit status 3", "out\nerr\n"},
      {"echo err 1>&2; echo out", "", "err\nout\n"},
      {"printf 'a b'", "", "a b"},
      {"exit 1", "exit status 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A leftover value shows that the call replaces the string instead of appending; the case that
    // prints nothing must still end up empty.
    std::string output = "stale";
    Error error = RunBashCommand(Context{}, c.command, output);
    EXPECT_EQ(error.Text(), c.error);
    EXPECT_EQ(error.failed(), !c.error.empty());
    EXPECT_EQ(output, c.output);
  }

  std::string output;
  // $$ is the shell's own process id, so the shell dies by a signal and has no exit status. What
  // it printed before that must survive, and the text is checked only up to its prefix.
  Error error = RunBashCommand(Context{}, "echo before; kill -9 $$", output);
  EXPECT_EQ(error.Text().rfind("signal: ", 0), 0U) << error.Text();
  EXPECT_EQ(output, "before\n");
}

TEST(ProcessTest, RunProgramDoesNotUseShell) {
  CommandOutput result;
  // A shell would expand $HOME and cut the line at the semicolon; here echo gets both strings
  // untouched.
  Error error = RunProgram(Context{}, {"echo", "$HOME", "a;b"}, result);
  EXPECT_FALSE(error) << error.Text();
  EXPECT_EQ(result.output, "$HOME a;b\n");
  EXPECT_EQ(result.exit_status, 0);

  // A non-zero exit is both an error and a status in the result, and the reused result must not
  // keep the earlier 0.
  error = RunProgram(Context{}, {"sh", "-c", "exit 7"}, result);
  EXPECT_EQ(error.Text(), "exit status 7");
  EXPECT_EQ(result.exit_status, 7);
}

TEST(ProcessTest, MissingProgramError) {
  CommandOutput result;
  EXPECT_EQ(RunProgram(Context{}, {"no-such-program-xyz"}, result).Text(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_EQ(StartDetached({"no-such-program-xyz", "arg"}).Text(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(StartDetached({"true"}));
}

// Cancels the context from another thread while the command runs; the command
// must end long before it would by itself.
TEST(ProcessTest, CancellingContextKillsCommandPromptly) {
  // The second command keeps a child of the shell alive with the output pipe.
  for (const char* command : {"sleep 5", "sleep 5; echo never", "echo started; sleep 5 & wait"}) {
    SCOPED_TRACE(command);
    Context ctx;
    // The lambda holds a copy of ctx, so this works only because copies of a Context share one
    // cancelled state.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string output;
    Error error = RunBashCommand(ctx, command, output);
    // Taken before the join, so the time measured is that of the command alone.
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(error.Text(), "context canceled");
    EXPECT_EQ(output.find("never"), std::string::npos);
    EXPECT_LT(took, 3s);
  }
}

TEST(ProcessTest, AlreadyCancelledContextRunsNothingForLong) {
  Context ctx;
  ctx.Cancel();
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunBashCommand(ctx, "sleep 5", output).Text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Replaces PATH for one test and puts the old value back.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, possibly after someone else had changed it.
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  // Empty when PATH was not set at all, which differs from set to an empty string and is restored
  // with unsetenv.
  std::optional<std::string> old_;
};

TEST(ProcessTest, OpenLocalBrowserWithoutHandlerFails) {
  testing::TempDir empty;
  // Declared outside the block so that PATH is back to normal before the checks run.
  Error error;
  {
    PathOverride path(empty.path());
    error = console::OpenLocalBrowser("https://example.test/");
  }
  ASSERT_TRUE(error);
  EXPECT_NE(error.Text().find("exec: \"xdg-open\""), std::string::npos) << error.Text();
}

}  // namespace
}  // namespace vyra
