/*
 * Shows several tasks at once, each on a line that spins until it succeeds or fails. Callers
 * change the lines under the state's mutex and redraw at once, while a background thread advances
 * the frame and redraws between Start and Stop. Where the console does not animate there is no
 * thread and no drawing, and a line's final message is printed as it arrives. On an animating
 * console, Stop leaves the last state as ordinary text, so outcomes should be reported before it.
 */
#include "console/multi_spinner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "console/spinner.h"

namespace vyra::console {
namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(200);

enum class Outcome { kRunning, kSucceeded, kFailed };

struct Line {
  std::string text;
  std::chrono::steady_clock::time_point started;
  Outcome outcome = Outcome::kRunning;
  std::string message;
};

}  // namespace

struct MultiSpinner::State {
  explicit State(Console& console) : console(console) {}

  // The block as it shows now; the caller holds the mutex.
  std::vector<std::string> Block() const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> block;
    block.reserve(lines.size());
    for (const Line& line : lines) {
      if (line.outcome == Outcome::kRunning) {
        block.push_back(SpinnerLine(frame, line.text, now - line.started, console.Colour()));
        continue;
      }
      const Label label = line.outcome == Outcome::kSucceeded ? Label::kSuccess : Label::kError;
      std::string shown = LayoutMessage(label, line.message, console.Colour(), console.Debug());
      // A message's own final line feed would add an empty line to the block.
      while (!shown.empty() && shown.back() == '\n') shown.pop_back();
      block.push_back(std::move(shown));
    }
    return block;
  }

  // The console's own lock comes after this one, on every path.
  void Draw() {
    // Needs the mutex held, since Block reads the lines. Lines added before Start stay undrawn
    // until Start calls this.
    if (started && console.Animates()) console.SetLiveBlock(Block());
  }

  void Finish(std::size_t index, Outcome outcome, std::string_view message) {
    std::lock_guard lock(mutex);
    // The first outcome stands: a second Success or Fail for the same line, or an unknown index,
    // is ignored.
    if (index >= lines.size() || lines[index].outcome != Outcome::kRunning) return;
    Line& line = lines[index];
    line.outcome = outcome;
    line.message = message;
    if (console.Animates()) {
      Draw();
      return;
    }
    // Without a terminal the final line is all that shows, as it comes.
    Printer printer = outcome == Outcome::kSucceeded ? console.Success() : console.Error();
    printer.Println(message);
  }

  void Animate() {
    std::unique_lock lock(mutex);
    while (started) {
      // The wait gives up the mutex, so callers can change lines meanwhile. It returns true once
      // Stop has cleared `started`, and false after 200 ms, when the next frame is due.
      if (wake.wait_for(lock, kFrameInterval, [this] { return !started; })) break;
      ++frame;
      Draw();
    }
  }

  Console& console;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<Line> lines;
  int frame = 0;
  bool started = false;
  std::thread animator;
};

MultiSpinner::MultiSpinner(Console& console) : state_(std::make_unique<State>(console)) {}

// Stop joins the thread, which uses the state through a plain pointer, before the state is
// destroyed.
MultiSpinner::~MultiSpinner() { Stop(); }

std::size_t MultiSpinner::AddLine(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->lines.push_back(
      {std::move(text), std::chrono::steady_clock::now(), Outcome::kRunning, std::string()});
  state_->Draw();
  // Lines are never removed, so the index stays valid for the spinner's life.
  return state_->lines.size() - 1;
}

void MultiSpinner::UpdateText(std::size_t line, std::string text) {
  std::lock_guard lock(state_->mutex);
  if (line >= state_->lines.size()) return;
  state_->lines[line].text = std::move(text);
  // A finished line shows its message instead of its text, so a new text needs no redraw.
  if (state_->lines[line].outcome == Outcome::kRunning) state_->Draw();
}

void MultiSpinner::Success(std::size_t line, std::string_view message) {
  state_->Finish(line, Outcome::kSucceeded, message);
}

void MultiSpinner::Fail(std::size_t line, std::string_view message) {
  state_->Finish(line, Outcome::kFailed, message);
}

std::string MultiSpinner::Text(std::size_t line) const {
  std::lock_guard lock(state_->mutex);
  return line < state_->lines.size() ? state_->lines[line].text : std::string();
}

void MultiSpinner::Start() {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
  state_->started = true;
  state_->frame = 0;
  if (!state_->console.Animates()) return;
  state_->Draw();
  state_->animator = std::thread([state = state_.get()] { state->Animate(); });
}

void MultiSpinner::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) return;
    state_->started = false;
  }
  state_->wake.notify_all();
  // Joined without the mutex: Animate must take it again to leave its wait, so holding it here
  // would deadlock.
  if (state_->animator.joinable()) state_->animator.join();

  std::lock_guard lock(state_->mutex);
  if (!state_->console.Animates()) return;
  // The last drawing stays as ordinary lines, which nothing redraws again.
  std::string text;
  // Block returns all lines, also those the screen had no room for; a line still running keeps its
  // last frame.
  for (const std::string& line : state_->Block()) text += line + "\n";
  // Cleared before the write, or Write would draw the block again below the text.
  state_->console.ClearLiveBlock();
  state_->console.Write(text);
}

}  // namespace vyra::console
