#ifndef VYRA_CONSOLE_CONSOLE_H_
#define VYRA_CONSOLE_CONSOLE_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "util/environment.h"

namespace vyra::console {

// The labelled printers of the program.
enum class Label { kInfo, kSuccess, kWarning, kError, kDebug, kHint, kPrompt, kAlertPrompt };

struct LabelStyle {
  std::string_view text;
  int label_foreground;
  int label_background;
  int message_foreground;
  bool debug_only;
};

const LabelStyle& StyleOf(Label label);

// Lays out one message as its printer shows it: label block, blank, message;
// further lines start with a blank block of the label's width. Returns the
// empty text for a debug message while debug output is off.
std::string LayoutMessage(Label label, std::string_view message, bool colour, bool debug_on);

// `text` drawn with one SGR colour code, or unchanged without colour.
std::string Paint(std::string_view text, int code, bool colour);
// `text` drawn with a foreground and a background code.
std::string Paint(std::string_view text, int foreground, int background, bool colour);

// Whether output should carry colour: NO_COLOR (any non-empty value) turns it off,
// CLICOLOR_FORCE (other than "0") turns it on even into a pipe, TERM=dumb
// turns it off, and otherwise a terminal gets colour.
bool DecideColour(bool output_is_terminal, const Environment& env);

// Whether lines may be redrawn in place: only on a terminal that takes escape
// sequences, so never with NO_COLOR or TERM=dumb, whatever CLICOLOR_FORCE says.
bool DecideAnimation(bool output_is_terminal, const Environment& env);

struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// The size of the terminal on `fd`, or nothing when `fd` is not a terminal
// (or one that reports no size).
std::optional<TerminalSize> TerminalSizeOf(int fd);

class Printer;

// Input read straight from a descriptor, so that a read waiting for a line
// can also end when Ctrl-C is pressed: a byte on the wake descriptor (written
// by the interrupt handler) ends the input as interrupted.
class InterruptibleInput : public std::streambuf {
 public:
  explicit InterruptibleInput(int fd) : fd_(fd) {}
  void SetWakeFd(int fd) { wake_fd_ = fd; }
  bool Interrupted() const { return interrupted_; }
  bool ReadFailed() const { return read_failed_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int wake_fd_ = -1;
  bool interrupted_ = false;
  bool read_failed_ = false;
  char buffer_[4096];
};

// The program's one channel to the user: input, output and error streams with
// their terminal flags, colour, the debug switch, and the live line a spinner
// draws. Tests build one over string streams.
class Console {
 public:
  // A console that redraws lines in place exactly when output is a terminal.
  Console(std::istream& in, std::ostream& out, std::ostream& err, bool input_is_terminal,
          bool output_is_terminal, bool colour);
  Console(std::istream& in, std::ostream& out, std::ostream& err, bool input_is_terminal,
          bool output_is_terminal, bool colour, bool animate);

  // A console over the process's standard streams.
  static std::unique_ptr<Console> ForProcess(const Environment& env);

  // The descriptors beneath the input and output streams, for what only a
  // terminal offers: keys read one at a time, the window's size. Both are -1
  // (none) unless set; ForProcess sets 0 and 1.
  void SetTerminalFds(int input_fd, int output_fd) {
    input_fd_ = input_fd;
    output_fd_ = output_fd;
  }
  int InputFd() const { return input_fd_; }
  // Input that Ctrl-C can cut short: `wake_fd` becomes readable when it is
  // pressed. Only a console reading its own descriptor (ForProcess) has one.
  void SetInputBuffer(InterruptibleInput* buffer) { input_buffer_ = buffer; }
  void SetInterruptWakeFd(int wake_fd) {
    if (input_buffer_ != nullptr) input_buffer_->SetWakeFd(wake_fd);
  }
  // Whether the last read of input ended because Ctrl-C was pressed, and
  // whether it failed (beyond plain end of input).
  bool InputInterrupted() const { return input_buffer_ != nullptr && input_buffer_->Interrupted(); }
  bool InputReadFailed() const { return input_buffer_ != nullptr && input_buffer_->ReadFailed(); }
  int OutputFd() const { return output_fd_; }
  // The size of the output terminal now (it changes with the window), or
  // nothing when it is not known.
  std::optional<TerminalSize> OutputSize() const;

  std::istream& In() { return in_; }
  bool InputIsTerminal() const { return input_is_terminal_; }
  bool OutputIsTerminal() const { return output_is_terminal_; }
  bool Colour() const { return colour_; }
  // Whether lines may be redrawn in place (spinners).
  bool Animates() const { return animate_; }

  // With --yes, every yes/no question is answered "y" without reading input.
  void SetAssumeYes(bool on) { assume_yes_ = on; }
  bool AssumeYes() const { return assume_yes_; }

  void SetDebug(bool on) { debug_ = on; }
  bool Debug() const { return debug_; }

  // Writes text to standard output as it is, above any live line.
  void Write(std::string_view text);
  // Writes text to standard error.
  void WriteError(std::string_view text);

  // The live line is a line redrawn in place (a spinner); it is only drawn
  // where the console animates, and every other write clears it first and
  // redraws it after. An empty line is no live line.
  void SetLiveLine(std::string line);
  void ClearLiveLine();
  // The live block is the same for several lines (a line holding line feeds
  // counts as several); the live line is a block of one. Lines wider than the
  // terminal are cut to fit, so the block can always be found again to be
  // cleared; the cursor rests at the end of its last line.
  void SetLiveBlock(std::vector<std::string> lines);
  void ClearLiveBlock();

  std::string Paint(std::string_view text, int code) const {
    return console::Paint(text, code, colour_);
  }

  Printer Info();
  Printer Success();
  Printer Warning();
  Printer Error();
  Printer DebugPrinter();
  Printer Hint();
  Printer Prompt();
  Printer AlertPrompt();

 private:
  void WriteLocked(std::string_view text);
  void ClearLiveLocked();
  void DrawLiveLocked();

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  bool input_is_terminal_;
  bool output_is_terminal_;
  bool colour_;
  bool animate_;
  bool debug_ = false;
  bool assume_yes_ = false;
  int input_fd_ = -1;
  int output_fd_ = -1;
  InterruptibleInput* input_buffer_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> live_lines_;
  // The columns each live line took when drawn, to count the rows it takes
  // after the window has changed its width.
  std::vector<std::size_t> live_widths_;
};

namespace detail {
// Appends `value`; with `blank`, a blank goes before every value but the first
// one, even when the values before it were empty.
template <typename T>
void AppendJoined(std::string& out, bool blank, bool& first, const T& value) {
  if (blank && !first) out += ' ';
  first = false;
  fmt::format_to(std::back_inserter(out), "{}", value);
}
}  // namespace detail

// One labelled printer. Print joins its arguments, Println joins them with
// blanks and adds a line feed, Printf formats, Printfln formats and adds a
// line feed.
class Printer {
 public:
  Printer(Console& console, Label label) : console_(console), label_(label) {}

  void Message(std::string_view message);

  template <typename... Args>
  void Print(const Args&... args) {
    std::string message;
    [[maybe_unused]] bool first = true;
    (detail::AppendJoined(message, false, first, args), ...);
    Message(message);
  }
  template <typename... Args>
  void Println(const Args&... args) {
    std::string message;
    [[maybe_unused]] bool first = true;
    (detail::AppendJoined(message, true, first, args), ...);
    message += '\n';
    Message(message);
  }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Message(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Printfln(fmt::format_string<Args...> format, Args&&... args) {
    Message(fmt::format(format, std::forward<Args>(args)...) + "\n");
  }

 private:
  Console& console_;
  Label label_;
};

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_CONSOLE_H_
