/*
 * Drives Run and Child with real programs and compares exit codes, signals, captured streams and
 * start errors. Run does everything in one blocking call and fills a RunResult; Child hands out
 * the pipes and leaves writing, reading and waiting to the caller. The cases rely on Linux: they
 * read /proc to see which processes and descriptors are left.
 */
#include "util/sys/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vyra::sys {
namespace {

using std::chrono::milliseconds;

Command Sh(const std::string& script) { return Command{.argv = {"sh", "-c", script}}; }

// One run and what it must leave in its RunResult. A program that ended by a signal has code -1
// and the signal's number; one that exited has its status and signal 0.
struct RunCase {
  const char* name;
  Command command;
  int code;
  int signal;
  std::string out;
  std::string err;
};

TEST(Subprocess, RunReportsHowTheProgramEndedAndWhatItWrote) {
  // cat copies its input to stdout and gets to the echo only at end of input, so the case also
  // needs Run to close the pipe after the text.
  Command text_input = Sh("cat; echo done >&2");
  text_input.in = Input::kText;
  text_input.input = "line one\nline two";
  Command big_input{.argv = {"wc", "-c"}, .in = Input::kText};
  // Far more than a pipe holds: the writing must not stall the reading.
  big_input.input = std::string(1 << 20, 'x');
  // With no input asked for, cat must see end of input at once instead of waiting on the test's
  // own stdin.
  Command no_input{.argv = {"cat"}};
  Command merged = Sh("echo a; echo b >&2; echo c");
  merged.err = Output::kStdout;
  Command added = Sh("echo \"$VYRA_ADDED:$HOME\"");
  // The same name twice: the later entry wins, so the shell prints "two". HOME comes through
  // because the environment is inherited by default.
  added.env = {{"VYRA_ADDED", "one"}, {"VYRA_ADDED", "two"}};
  Command replaced{.argv = {"/usr/bin/env"}, .inherit_env = false, .env = {{"ONLY", "this"}}};
  testing::TempDir dir;
  Command in_folder{.argv = {"pwd"}, .dir = dir.path()};

  // An unset HOME expands to nothing in the shell, so the expected text uses an empty string as
  // well.
  const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  const RunCase cases[] = {
      {"exit status", Sh("echo out; echo err >&2; exit 3"), 3, 0, "out\n", "err\n"},
      {"success", Sh("true"), 0, 0, "", ""},
      {"signal", Sh("kill -TERM $$"), -1, SIGTERM, "", ""},
      {"stdin text", text_input, 0, 0, "line one\nline two", "done\n"},
      {"stdin larger than a pipe", big_input, 0, 0, "1048576\n", ""},
      {"no stdin", no_input, 0, 0, "", ""},
      {"stderr into stdout in order", merged, 0, 0, "a\nb\nc\n", ""},
      {"environment added to ours", added, 0, 0, "two:" + home + "\n", ""},
      {"environment replaced", replaced, 0, 0, "ONLY=this\n", ""},
      {"working folder", in_folder, 0, 0, dir.path() + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result;
    Error error = sys::Run(c.command, result);
    // A non-zero status or a death by signal is no Error from Run, unlike in RunProgram; Error is
    // kept for runs that could not start or were cut short.
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(result.exit.code, c.code);
    EXPECT_EQ(result.exit.signal, c.signal);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exit.Success(), c.code == 0 && c.signal == 0);
  }
}

TEST(Subprocess, AProgramThatCannotStartIsAnErrorWithItsReason) {
  const struct {
    Command command;
    std::string text;
    // The errno when the program or its folder is at fault. It stays 0 when the output file cannot
    // be opened or there is no command, although the run fails there too.
    int error_number;
  } cases[] = {
      {Command{.argv = {"vyra-no-such-program"}},
       "exec: \"vyra-no-such-program\": executable file not found in $PATH", ENOENT},
      {Command{.argv = {"/nonexistent/program"}},
       "fork/exec /nonexistent/program: no such file or directory", ENOENT},
      {Command{.argv = {"/dev/null"}}, "fork/exec /dev/null: Permission denied", EACCES},
      {Command{.argv = {"true"}, .dir = "/nonexistent/folder"},
       "chdir /nonexistent/folder: No such file or directory", ENOENT},
      {Command{.argv = {"true"}, .out = Output::kFile, .out_path = "/nonexistent/out"},
       "opening /nonexistent/out: No such file or directory", 0},
      {Command{}, "exec: no command", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunResult result;
    Error error = sys::Run(c.command, result);
    EXPECT_EQ(error.Text(), c.text);
    EXPECT_EQ(result.start_errno, c.error_number);
  }
}

// Polls every 20 ms for up to 5 s. No /proc entry leaves the state empty and counts as gone, as
// does a zombie, which runs no code any more.
bool Gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // A killed orphan may stay a zombie for a moment until init reaps it.
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    std::string state;
    if (FILE* file = fopen(stat_path.c_str(), "r")) {
      char buffer[512] = {};
      size_t got = fread(buffer, 1, sizeof buffer - 1, file);
      fclose(file);
      std::string text(buffer, got);
      // The name in parentheses may itself hold spaces or a ')', so the last one is searched for.
      // In "123 (sleep) S 1" it is at index 10 and the state letter at 12.
      auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size()) state = text.substr(close + 2, 1);
    }
    if (state.empty() || state == "Z") return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(Subprocess, CancellingOrRunningOutOfTimeKillsTheWholeGroupPromptly) {
  Context cancelled_later;
  // Each case sets exactly one way to stop the run, so the error text shows which one fired. The
  // silence limit counts from the last output, here the single line with the process id.
  const struct {
    const char* name;
    const Context* ctx;
    std::optional<milliseconds> timeout;
    std::optional<milliseconds> idle_limit;
    std::string text;
  } cases[] = {
      {"cancel", &cancelled_later, std::nullopt, std::nullopt, "context canceled"},
      {"deadline", nullptr, milliseconds(300), std::nullopt, "context deadline exceeded"},
      {"silence", nullptr, std::nullopt, milliseconds(1000), "no output for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The grandchild holds the output pipe open: only killing the group ends
    // it, and the run must not wait for it.
    Command command = Sh("sleep 60 & echo $!; wait");
    // Puts the shell and its background sleep in one group of their own, so the kill reaches both
    // but not the test.
    command.own_group = true;
    command.ctx = c.ctx;
    command.timeout = c.timeout;
    command.idle_limit = c.idle_limit;
    std::thread canceller;
    // Run blocks until the command ends, so the cancelling has to come from a second thread
    // started beforehand.
    if (c.ctx != nullptr) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(300));
        cancelled_later.Cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    RunResult result;
    Error error = sys::Run(command, result);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(error.Text(), c.text);
    EXPECT_TRUE(result.killed);
    EXPECT_EQ(result.exit.signal, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_FALSE(result.out.empty());
    // The output is the grandchild's process id from echo $!, and stoi stops at the newline after
    // it.
    EXPECT_TRUE(Gone(std::stoi(result.out))) << "the grandchild outlived the run";
  }
}

TEST(Subprocess, TheChildGetsNoDescriptorBeyondItsStandardStreams) {
  // Neither close-on-exec ones nor one opened without it.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  RunResult result;
  // ls lists its own handle on the folder as 3.
  Error error = sys::Run(Command{.argv = {"ls", "/proc/self/fd"}}, result);
  // Closed before the ASSERT, which would leave the function and keep the descriptor open for
  // later tests.
  close(leaky);
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(result.out, "0\n1\n2\n3\n");
}

// An ignored signal stays ignored across exec, so a child inherits it from us. The same command
// runs twice, first with the inherited setting and then with default_signals.
TEST(Subprocess, SignalsCanStartAtTheirDefaultsInsteadOfIgnored) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old), 0);
  Command command = Sh("kill -USR1 $$; echo survived");
  RunResult inherited;
  EXPECT_FALSE(sys::Run(command, inherited));
  command.default_signals = AllSignals();
  RunResult defaults;
  EXPECT_FALSE(sys::Run(command, defaults));
  // The setting belongs to the whole process, so it is put back before the results are judged. The
  // runs above use EXPECT, which does not return early and skip this.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(inherited.out, "survived\n");
  EXPECT_EQ(defaults.exit.signal, SIGUSR1);
}

TEST(Subprocess, AStartedChildStreamsItsPipesAndDiesWithItsHandle) {
  auto child = Child::Start(Command{.argv = {"cat"}, .in = Input::kPipe});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_EQ(write(child->Stdin().Get(), "ping", 4), 4);
  // cat ends only at end of input. Without closing our end here the read loop below would wait
  // forever.
  child->Stdin().Reset();
  std::string out;
  char buffer[16];
  for (ssize_t n; (n = read(child->Stdout().Get(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, n);
  EXPECT_EQ(out, "ping");
  EXPECT_TRUE(child->Wait().Success());
  EXPECT_FALSE(child->Running());

  pid_t pid = -1;
  {
    auto sleeper = Child::Start(Command{.argv = {"sleep", "60"}, .own_group = true});
    ASSERT_TRUE(sleeper);
    pid = sleeper->Pid();
    // False means still running: the 50 ms pass long before the 60 s sleep is over.
    EXPECT_FALSE(sleeper->WaitFor(milliseconds(50)));
    // The moved-to handle now owns the process, and its destructor at the end of the block has to
    // end it; the emptied one must not report it as running.
    Child moved = std::move(*sleeper);
    EXPECT_FALSE(sleeper->Running());
    EXPECT_TRUE(moved.Running());
  }
  // Killed and reaped: the id names no process of ours any more.
  EXPECT_EQ(kill(pid, 0), -1);
  // Signal 0 sends nothing and would still succeed on a zombie, so ESRCH shows that the child was
  // waited for as well as killed.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vyra::sys
