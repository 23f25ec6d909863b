/*
 * Shows one timed progress line, redrawn by a background thread where the console animates. Start
 * launches that thread, which advances the frame and redraws until Stop clears the running flag,
 * wakes and joins it, and removes the line. The methods that print a final message call Stop
 * first, so the message follows the line's removal. One mutex guards the text, frame, start time
 * and flag.
 */
#include "console/spinner.h"

#include <array>

namespace vyra::console {
namespace {

constexpr std::array<std::string_view, 4> kFrames = {"▀ ", " ▀", " ▄", "▄ "};
constexpr auto kFrameInterval = std::chrono::milliseconds(200);

}  // namespace

std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  long long total_ms = duration_cast<milliseconds>(elapsed).count();
  // Rounds before splitting so that a carry reaches the larger units: 59500 ms becomes 60 s and
  // prints as 1m0s.
  long long seconds = (total_ms + 500) / 1000;
  long long hours = seconds / 3600;
  long long minutes = (seconds % 3600) / 60;
  seconds %= 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::string SpinnerLine(int frame, std::string_view text,
                        std::chrono::steady_clock::duration elapsed, bool colour) {
  return Paint(kFrames[static_cast<std::size_t>(frame) % kFrames.size()], 96, colour) + " " +
         Paint(text, 97, colour) + " " + Paint("(" + FormatElapsed(elapsed) + ")", 90, colour);
}

Spinner::Spinner(Console& console) : console_(console) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Start(std::string text) {
  Stop();
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  started_ = std::chrono::steady_clock::now();
  frame_ = 0;
  running_ = true;
  if (console_.Animates()) {
    Draw();
    animator_ = std::thread([this] { Animate(); });
  }
}

void Spinner::UpdateText(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  if (running_ && console_.Animates()) Draw();
}

bool Spinner::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// The caller holds mutex_, which is not recursive, so this must not lock it.
void Spinner::Draw() {
  console_.SetLiveLine(
      SpinnerLine(frame_, text_, std::chrono::steady_clock::now() - started_, console_.Colour()));
}

void Spinner::Animate() {
  std::unique_lock lock(mutex_);
  while (running_) {
    // Waiting releases the mutex, letting UpdateText and Stop in between frames.
    if (wake_.wait_for(lock, kFrameInterval, [this] { return !running_; })) break;
    ++frame_;
    Draw();
  }
}

void Spinner::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  // Joins with the mutex released, since Animate must retake it to see running_ cleared. Only then
  // is the line removed, so no late frame redraws it.
  if (animator_.joinable()) animator_.join();
  console_.ClearLiveLine();
}

void Spinner::Success(std::string_view message) {
  Stop();
  console_.Success().Println(message);
}

void Spinner::Fail(std::string_view message) {
  Stop();
  console_.Error().Println(message);
}

void Spinner::FailMark() { Fail(Text()); }

void Spinner::Warn(std::string_view message) {
  Stop();
  console_.Warning().Println(message);
}

std::string Spinner::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace vyra::console
