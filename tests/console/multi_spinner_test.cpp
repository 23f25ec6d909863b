#include "console/multi_spinner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "support/locked_buffer.h"

namespace vyra::console {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClearTwoRows = "\r\x1b[2K\x1b[1A\x1b[2K";

std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The drawing with every animation frame shown as "<f>" and every elapsed
// time as "(T)", which depend on when the animation ticked.
std::string Normalised(std::string text) {
  for (std::string_view frame : {" ▀", " ▄", "▀ ", "▄ "}) {
    for (auto at = text.find(frame); at != std::string::npos; at = text.find(frame, at)) {
      text.replace(at, frame.size(), "<f>");
    }
  }
  RE2::GlobalReplace(&text, R"(\((\d+[hm])*\d+s\))", "(T)");
  return text;
}

class MultiSpinnerTest : public ::testing::Test {
 protected:
  std::string Output() const { return buffer_.Snapshot(); }

  std::istringstream in_;
  testing::LockedBuffer buffer_;
  std::ostream out_{&buffer_};
  std::ostringstream err_;
  Console pipe_{in_, out_, err_, false, false, false};
  Console terminal_{in_, out_, err_, false, true, false};
};

TEST_F(MultiSpinnerTest, WithoutTerminalEachFinishedLineIsPrintedAsItFinishes) {
  MultiSpinner spinners(pipe_);
  const std::size_t a = spinners.AddLine("deploying a");
  const std::size_t b = spinners.AddLine("deploying b");
  spinners.AddLine("deploying c");
  spinners.Start();
  const std::size_t d = spinners.AddLine("deploying d");
  spinners.UpdateText(a, "a: applying");
  EXPECT_EQ(spinners.Text(a), "a: applying");
  EXPECT_EQ(Output(), "");

  spinners.Success(b, "b deployed");
  pipe_.Info().Println("note");
  spinners.Fail(a, "a failed\nwith two lines");
  // A line ends once; later calls change nothing.
  spinners.Success(a, "a deployed after all");
  spinners.Fail(b, "b failed after all");
  spinners.Success(d, "d deployed");
  spinners.Stop();
  // The line that never finished prints nothing.
  EXPECT_EQ(Output(),
            " SUCCESS  b deployed\n"
            " INFO  note\n"
            "  ERROR   a failed\n"
            "          with two lines\n"
            " SUCCESS  d deployed\n");
}

TEST_F(MultiSpinnerTest, UnknownLinesAreIgnored) {
  MultiSpinner spinners(pipe_);
  spinners.AddLine("one");
  spinners.UpdateText(5, "nothing");
  spinners.Success(5, "nothing");
  spinners.Fail(5, "nothing");
  EXPECT_EQ(spinners.Text(5), "");
  EXPECT_EQ(Output(), "");
}

TEST_F(MultiSpinnerTest, OnTerminalTheLinesAreOneBlockBelowMessages) {
  {
    MultiSpinner spinners(terminal_);
    const std::size_t one = spinners.AddLine("one");
    const std::size_t two = spinners.AddLine("two");
    // Nothing is drawn before the display starts.
    EXPECT_EQ(Output(), "");
    spinners.Start();
    // The first drawing comes at once, whatever the animation does after it.
    EXPECT_EQ(Normalised(Output()).rfind("\r\x1b[2K<f> one (T)\n<f> two (T)", 0), 0U) << Output();

    terminal_.Info().Println("note");
    spinners.UpdateText(one, "one: halfway");
    spinners.Success(one, "one done");
    spinners.Fail(two, "two broke\n");
    spinners.Stop();
  }
  const std::string out = Normalised(Output());
  // A message clears both lines and they are drawn again below it.
  const std::string message = std::string(kClearTwoRows) + " INFO  note\n";
  const auto at = out.find(message);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.compare(at + message.size(), 21, "<f> one (T)\n<f> two ("), 0) << out;
  EXPECT_NE(out.find("<f> one: halfway (T)\n<f> two (T)"), std::string::npos) << out;
  // A finished line shows its final message while the others still run.
  EXPECT_NE(out.find(" SUCCESS  one done\n<f> two (T)"), std::string::npos) << out;
  // Stopping leaves the final lines as ordinary output.
  EXPECT_TRUE(
      out.ends_with(std::string(kClearTwoRows) + " SUCCESS  one done\n  ERROR   two broke\n"))
      << out;

  // Nothing is drawn once it has stopped.
  const std::string stopped = Output();
  std::this_thread::sleep_for(300ms);
  terminal_.Info().Println("later");
  EXPECT_EQ(Output(), stopped + " INFO  later\n");
}

TEST_F(MultiSpinnerTest, OnTerminalLinesAddedLaterAndLongMessagesGrowTheBlock) {
  MultiSpinner spinners(terminal_);
  const std::size_t first = spinners.AddLine("first");
  spinners.Start();
  spinners.AddLine("second");
  EXPECT_TRUE(Normalised(Output()).ends_with("\x1b[2K<f> first (T)\n<f> second (T)")) << Output();
  spinners.Fail(first, "bad\nworse");
  spinners.Stop();
  // The failure takes two rows, so three rows are cleared before the final lines.
  EXPECT_TRUE(
      Normalised(Output()).ends_with("\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"
                                     "  ERROR   bad\n          worse\n<f> second (T)\n"))
      << Output();
}

TEST_F(MultiSpinnerTest, AnimatesUntilStopped) {
  MultiSpinner spinners(terminal_);
  spinners.AddLine("one");
  spinners.AddLine("two");
  spinners.Start();
  // The animation moves on by itself; allow a slow machine plenty of time.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Output().find(" ▀ one") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(Output().find(" ▀ one ("), std::string::npos) << Output();
  EXPECT_NE(Output().find(" ▀ two ("), std::string::npos) << Output();
  spinners.Stop();
  spinners.Stop();
}

// Deploy runs one worker per line: they add, update, read and finish their
// lines at the same time as the display redraws and messages are printed.
TEST_F(MultiSpinnerTest, ManyThreadsUpdateAndFinishTheirLines) {
  constexpr int kWorkers = 50;
  for (Console* console : {&pipe_, &terminal_}) {
    SCOPED_TRACE(console == &pipe_ ? "without terminal" : "on terminal");
    const std::size_t before = Output().size();
    MultiSpinner spinners(*console);
    spinners.Start();
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&spinners, i] {
        const std::size_t line = spinners.AddLine(fmt::format("job {} starting", i));
        for (int step = 0; step < 20; ++step) {
          spinners.UpdateText(line, fmt::format("job {} step {}", i, step));
          if (spinners.Text(line) != fmt::format("job {} step {}", i, step)) {
            ADD_FAILURE() << "job " << i << " lost its text";
          }
        }
        if (i % 2 == 0) {
          spinners.Success(line, fmt::format("job {} done", i));
        } else {
          spinners.Fail(line, fmt::format("job {} failed", i));
        }
      });
    }
    for (int i = 0; i < 5; ++i) console->Info().Println("note");
    for (std::thread& worker : workers) worker.join();
    spinners.Stop();

    std::string out = Output().substr(before);
    // On a terminal what stays is what follows the last clearing; without one
    // the notes come between the final lines.
    if (const auto last = out.rfind("\x1b[2K"); last != std::string::npos) {
      out = out.substr(last + 4);
    } else {
      EXPECT_EQ(CountOf(out, " INFO  note\n"), 5U) << out;
      RE2::GlobalReplace(&out, " INFO  note\n", "");
    }
    EXPECT_EQ(CountOf(out, "\n"), static_cast<std::size_t>(kWorkers)) << out;
    for (int i = 0; i < kWorkers; ++i) {
      const std::string final_line = i % 2 == 0 ? fmt::format(" SUCCESS  job {} done\n", i)
                                                : fmt::format("  ERROR   job {} failed\n", i);
      EXPECT_EQ(CountOf(out, final_line), 1U) << final_line << out;
    }
  }
}

}  // namespace
}  // namespace vyra::console
