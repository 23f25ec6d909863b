#ifndef VYRA_CONSOLE_SPINNER_H_
#define VYRA_CONSOLE_SPINNER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console/console.h"

namespace vyra::console {

// A duration rounded to whole seconds, written as 12s, 1m5s or 2h0m3s.
std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);

// One spinner line: frame, blank, text, blank, elapsed time in parentheses.
std::string SpinnerLine(int frame, std::string_view text,
                        std::chrono::steady_clock::duration elapsed, bool colour);

// A one-line progress indicator. On a terminal that takes escape sequences it
// redraws itself every 200 ms below the messages printed meanwhile; elsewhere
// it draws nothing and only its final success or failure line is printed.
class Spinner {
 public:
  explicit Spinner(Console& console);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void Start(std::string text);
  void UpdateText(std::string text);
  // Stops and removes the line without a final message.
  void Stop();
  // Stops and prints `message` with the success printer.
  void Success(std::string_view message);
  // Stops and prints `message` with the error printer.
  void Fail(std::string_view message);
  // Stops and prints its current text with the error printer: the failure
  // mark, which repeats what was being done.
  void FailMark();
  // Stops and prints `message` with the warning printer: what was being done
  // did not happen, and that is no failure.
  void Warn(std::string_view message);

  std::string Text() const;

  bool Running() const;

 private:
  void Animate();
  void Draw();

  Console& console_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string text_;
  std::chrono::steady_clock::time_point started_;
  int frame_ = 0;
  bool running_ = false;
  std::thread animator_;
};

// Puts the failure mark on a spinner still running when the scope ends, so
// the early returns of a step need not each write it. A spinner already
// ended (success, stop, or a mark put before more lines) is left alone.
class FailMarkOnExit {
 public:
  explicit FailMarkOnExit(Spinner& spinner) : spinner_(spinner) {}
  ~FailMarkOnExit() {
    if (spinner_.Running()) spinner_.FailMark();
  }
  FailMarkOnExit(const FailMarkOnExit&) = delete;
  FailMarkOnExit& operator=(const FailMarkOnExit&) = delete;

 private:
  Spinner& spinner_;
};

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_SPINNER_H_
