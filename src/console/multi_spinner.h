#ifndef VYRA_CONSOLE_MULTI_SPINNER_H_
#define VYRA_CONSOLE_MULTI_SPINNER_H_

// Several spinner lines for jobs that run at the same time, one line per
// job. Where the console animates, the lines are redrawn together in place
// every 200 ms below the messages printed meanwhile, a finished line showing
// its final message as the success or error printer would; elsewhere nothing
// is drawn while jobs run and each finished job prints its one final line as
// it finishes. Every method may be called from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "console/console.h"

namespace vyra::console {

class MultiSpinner {
 public:
  explicit MultiSpinner(Console& console);
  ~MultiSpinner();  // stops
  MultiSpinner(const MultiSpinner&) = delete;
  MultiSpinner& operator=(const MultiSpinner&) = delete;

  // Adds a running line, before or after Start; returns its number.
  std::size_t AddLine(std::string text);
  void UpdateText(std::size_t line, std::string text);
  // Ends a line with its final message.
  void Success(std::size_t line, std::string_view message);
  void Fail(std::size_t line, std::string_view message);
  // The current text of a line.
  std::string Text(std::size_t line) const;

  // Starts redrawing; Stop draws the lines one last time and leaves them on
  // the screen.
  void Start();
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_MULTI_SPINNER_H_
