/*
 * Tests the spinner from its pure formatting functions up to the running animation. FormatElapsed
 * and SpinnerLine are compared with exact strings. The Spinner tests write into a LockedBuffer,
 * because the animation draws from its own thread while the test takes snapshots. Without a
 * terminal the output is exact; with one the number of frames depends on timing, so those tests
 * look at the start, the end or the order of parts instead.
 */
#include "console/spinner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "support/locked_buffer.h"

namespace vyra::console {
namespace {

using namespace std::chrono_literals;

// Returns to the first column and erases the line, so whatever follows replaces the spinner.
constexpr std::string_view kClear = "\r\x1b[2K";

TEST(SpinnerLineTest, FormatElapsedRoundsToWholeSeconds) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    std::string_view expected;
  };
  // Rounding comes before the split into units: 59600 ms becomes 60 s and so "1m0s", never "60s".
  // Halves go up, which is why 499 ms and 500 ms differ. Once a larger unit is shown, the smaller
  // ones stay even at zero, and hours are not turned into days.
  const Case cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {1600ms, "2s"},
      {12s, "12s"},
      {59s, "59s"},
      {59600ms, "1m0s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {std::chrono::seconds(59 * 60 + 59), "59m59s"},
      {1h, "1h0m0s"},
      {std::chrono::milliseconds(3599500), "1h0m0s"},
      {2h + 3s, "2h0m3s"},
      {26h + 1min + 1s, "26h1m1s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatElapsed(c.elapsed), c.expected)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count() << " ms";
  }
}

TEST(SpinnerLineTest, FramesAndLayout) {
  EXPECT_EQ(SpinnerLine(0, "Building", 12s, false), "▀  Building (12s)");
  EXPECT_EQ(SpinnerLine(1, "Building", 12s, false), " ▀ Building (12s)");
  EXPECT_EQ(SpinnerLine(2, "Building", 12s, false), " ▄ Building (12s)");
  EXPECT_EQ(SpinnerLine(3, "Building", 12s, false), "▄  Building (12s)");
  // There are four frames, so number 4 shows the first one again and a caller can keep counting
  // up.
  EXPECT_EQ(SpinnerLine(4, "Building", 12s, false), "▀  Building (12s)");
  EXPECT_EQ(SpinnerLine(1, "Deploying", 65s, true),
            "\x1b[96m ▀\x1b[0m \x1b[97mDeploying\x1b[0m \x1b[90m(1m5s)\x1b[0m");
}

using testing::LockedBuffer;

// Both consoles share one buffer and differ only in the second flag, which says whether output is
// a terminal. `out_` is built on the address of `buffer_`, so the buffer has to be declared first.
class SpinnerTest : public ::testing::Test {
 protected:
  std::istringstream in_;
  LockedBuffer buffer_;
  std::ostream out_{&buffer_};
  std::ostringstream err_;
  Console pipe_{in_, out_, err_, false, false, false};
  Console terminal_{in_, out_, err_, false, true, false};
};

TEST_F(SpinnerTest, WithoutTerminalOnlyFinalLinesArePrinted) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*finish)(Spinner&);
    std::string expected;
  };
  const Case cases[] = {
      {"Success", [](Spinner& s) { s.Success("Built"); }, " SUCCESS  Built\n"},
      {"Fail", [](Spinner& s) { s.Fail("Broken"); }, "  ERROR   Broken\n"},
      {"Stop", [](Spinner& s) { s.Stop(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each case allows the whole output to be compared. The spinner is declared
    // last and so is destroyed before the console and the stream it draws to.
    LockedBuffer buffer;
    std::ostream out(&buffer);
    Console console(in_, out, err_, false, false, false);
    Spinner spinner(console);
    spinner.Start("Working");
    EXPECT_TRUE(spinner.Running());
    spinner.UpdateText("Still working");
    c.finish(spinner);
    EXPECT_FALSE(spinner.Running());
    EXPECT_EQ(buffer.Snapshot(), c.expected);
  }
}

// The guard writes the failure mark once for every early return, and only
// for a spinner nothing else has ended.
TEST_F(SpinnerTest, FailMarkOnExitMarksOnlyASpinnerStillRunning) {
  struct Case {
    const char* name;
    void (*before_exit)(Spinner&);
    std::string expected;
  };
  // A spinner left running is marked with the text last set by UpdateText, not the one given to
  // Start. In the other cases the guard must add nothing, so a FailMark before the exit still
  // gives a single line.
  const Case cases[] = {
      {"left running", [](Spinner&) {}, "  ERROR   Still working\n"},
      {"succeeded", [](Spinner& s) { s.Success("Built"); }, " SUCCESS  Built\n"},
      {"stopped", [](Spinner& s) { s.Stop(); }, ""},
      {"marked already", [](Spinner& s) { s.FailMark(); }, "  ERROR   Still working\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockedBuffer buffer;
    std::ostream out(&buffer);
    Console console(in_, out, err_, false, false, false);
    Spinner spinner(console);
    {
      // Created before Start, so what counts is the spinner's state when the block ends, not when
      // the guard is made.
      FailMarkOnExit fail_mark(spinner);
      spinner.Start("Working");
      spinner.UpdateText("Still working");
      c.before_exit(spinner);
    }
    EXPECT_FALSE(spinner.Running());
    EXPECT_EQ(buffer.Snapshot(), c.expected);
  }
}

TEST_F(SpinnerTest, MessagesWhileRunningWithoutTerminalArePlain) {
  Spinner spinner(pipe_);
  spinner.Start("Working");
  pipe_.Info().Println("note");
  spinner.Success("Done");
  EXPECT_EQ(buffer_.Snapshot(), " INFO  note\n SUCCESS  Done\n");
}

TEST_F(SpinnerTest, OnTerminalDrawsLineAndRedrawsItBelowMessages) {
  Spinner spinner(terminal_);
  spinner.Start("Working");
  terminal_.Info().Println("note");
  spinner.UpdateText("Linking");
  spinner.Stop();
  EXPECT_FALSE(spinner.Running());

  const std::string out = buffer_.Snapshot();
  // The first frame is drawn at once.
  EXPECT_EQ(out.rfind(std::string(kClear) + "▀  Working (0s)", 0), 0U) << out;
  // The message clears the line, and the spinner is drawn again after it.
  const std::string message = std::string(kClear) + " INFO  note\n";
  auto at = out.find(message);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string after = out.substr(at + message.size());
  EXPECT_NE(after.find("Working ("), std::string::npos) << out;
  // The next drawing must come before the next clear, which shows that the message itself caused
  // the redraw and not the later UpdateText.
  EXPECT_LT(after.find("Working ("), after.find(kClear)) << out;
  EXPECT_NE(out.find("Linking ("), std::string::npos) << out;
  // Stopping leaves the line cleared.
  EXPECT_EQ(out.substr(out.size() - kClear.size()), kClear) << out;

  // Nothing is redrawn once it has stopped.
  terminal_.Info().Println("later");
  EXPECT_EQ(buffer_.Snapshot(), out + " INFO  later\n");
}

TEST_F(SpinnerTest, OnTerminalSuccessClearsLineThenPrints) {
  Spinner spinner(terminal_);
  spinner.Start("Working");
  spinner.Success("Built");
  const std::string out = buffer_.Snapshot();
  const std::string tail = std::string(kClear) + " SUCCESS  Built\n";
  ASSERT_GE(out.size(), tail.size());
  // Only the end is compared, because any number of animation frames may come before it.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(SpinnerTest, AnimatesAndStopsCleanly) {
  Spinner spinner(terminal_);
  spinner.Start("Working");
  // The animation moves on by itself; allow a slow machine plenty of time.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the second frame, which nothing but the animation can draw here, and goes on as soon
  // as it appears.
  while (buffer_.Snapshot().find(" ▀ Working") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(buffer_.Snapshot().find(" ▀ Working"), std::string::npos);
  spinner.Stop();
  const std::string stopped = buffer_.Snapshot();
  // Leaves time for a thread that is still running to draw again, which the comparison with the
  // earlier snapshot would reveal.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(buffer_.Snapshot(), stopped) << "drawn after Stop";
}

TEST_F(SpinnerTest, RestartAndDestructionJoinTheAnimation) {
  {
    Spinner spinner(terminal_);
    spinner.Start("One");
    // Starting again without a Stop must replace the first run. The spinner is still running when
    // the block ends, so its destructor has to end the animation and clear the line before the
    // snapshot is taken.
    spinner.Start("Two");
    EXPECT_TRUE(spinner.Running());
  }
  const std::string out = buffer_.Snapshot();
  EXPECT_NE(out.find("Two ("), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - kClear.size()), kClear) << out;
}

}  // namespace
}  // namespace vyra::console
