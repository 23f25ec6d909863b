/*
 * Prints labelled messages above a block of live lines redrawn in place, and reads input so that
 * an interrupt can end a waiting read. A Printer lays its message out with LayoutMessage and hands
 * it to Console::Write, which takes the block off the screen, writes the text and draws the block
 * again. One mutex guards the writing and the block; methods whose names end in Locked expect it
 * to be held and must not take it again. The widths noted at a drawing tell the next clearing how
 * many rows to erase, so a drawn block must be cleared before it is drawn again.
 */
#include "console/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <iostream>
#include <vector>

#include "console/text_width.h"

namespace vyra::console {
namespace {

// Indexed by the value of Label, so the rows must stay in the enum's order and a new label needs a
// row here.
constexpr LabelStyle kStyles[] = {
    {"INFO", 30, 46, 96, false},     {"SUCCESS", 30, 42, 32, false},
    {"WARNING", 30, 43, 33, false},  {" ERROR ", 30, 101, 91, false},
    {" DEBUG ", 30, 100, 90, true},  {" HINT ", 93, 100, 93, false},
    {" INPUT ", 97, 106, 97, false}, {" INPUT ", 97, 101, 97, false},
};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kClearLine = "\r\x1b[2K";
constexpr std::string_view kUpAndClearLine = "\x1b[1A\x1b[2K";

}  // namespace

const LabelStyle& StyleOf(Label label) { return kStyles[static_cast<int>(label)]; }

std::optional<TerminalSize> TerminalSizeOf(int fd) {
  if (fd < 0) return std::nullopt;
  winsize size{};
  // Zero columns counts as an unknown size, which also keeps ClearLiveLocked from dividing by
  // zero.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

std::string Paint(std::string_view text, int code, bool colour) {
  if (!colour) return std::string(text);
  // The reset ends all attributes, so painted text put inside other painted text ends the outer
  // colour too.
  return fmt::format("\x1b[{}m{}{}", code, text, kReset);
}

std::string Paint(std::string_view text, int foreground, int background, bool colour) {
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{};{}m{}{}", foreground, background, text, kReset);
}

std::string LayoutMessage(Label label, std::string_view message, bool colour, bool debug_on) {
  const LabelStyle& style = StyleOf(label);
  if (style.debug_only && !debug_on) return {};

  // Final line feeds are dropped here and at most one is put back after the layout, so they
  // produce no labelled empty lines: "a\n\n" is laid out as "a" and ends with one line feed.
  bool ended_with_line_feed = false;
  while (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
    ended_with_line_feed = true;
  }

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto end = message.find('\n', start);
    lines.push_back(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // INFO gives a block of six columns, " INFO ", so for "a\nb" the "b" lands right below the "a",
  // after six blanks and the separating one.
  const std::string label_block = fmt::format(" {} ", style.text);
  const std::string blank_block(label_block.size(), ' ');
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += Paint(i == 0 ? label_block : blank_block, style.label_foreground, style.label_background,
                 colour);
    out += ' ';
    out += Paint(lines[i], style.message_foreground, colour);
  }
  if (ended_with_line_feed) out += '\n';
  return out;
}

bool DecideColour(bool output_is_terminal, const Environment& env) {
  // The first match decides: NO_COLOR beats CLICOLOR_FORCE, which in turn beats TERM=dumb.
  if (auto no_colour = env("NO_COLOR"); no_colour && !no_colour->empty()) return false;
  if (auto force = env("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  if (auto term = env("TERM"); term && *term == "dumb") return false;
  return output_is_terminal;
}

bool DecideAnimation(bool output_is_terminal, const Environment& env) {
  if (auto no_colour = env("NO_COLOR"); no_colour && !no_colour->empty()) return false;
  if (auto term = env("TERM"); term && *term == "dumb") return false;
  return output_is_terminal;
}

Console::Console(std::istream& in, std::ostream& out, std::ostream& err, bool input_is_terminal,
                 bool output_is_terminal, bool colour)
    : Console(in, out, err, input_is_terminal, output_is_terminal, colour, output_is_terminal) {}

Console::Console(std::istream& in, std::ostream& out, std::ostream& err, bool input_is_terminal,
                 bool output_is_terminal, bool colour, bool animate)
    : in_(in),
      out_(out),
      err_(err),
      input_is_terminal_(input_is_terminal),
      output_is_terminal_(output_is_terminal),
      colour_(colour),
      animate_(animate) {}

InterruptibleInput::int_type InterruptibleInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // An interrupt or a failure is final: later reads end at once instead of waiting again. Plain
  // end of input is not remembered here.
  if (interrupted_ || read_failed_) return traits_type::eof();
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // There is no timeout, so the wait can last until input or a wake byte arrives. Without a wake
    // descriptor only the first entry is passed.
    const int ready = poll(waits, wake_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_failed_ = true;
      return traits_type::eof();
    }
    // Ctrl-C wins over a line typed after it.
    if (wake_fd_ >= 0 && (waits[1].revents & POLLIN) != 0) {
      interrupted_ = true;
      return traits_type::eof();
    }
    const ssize_t got = read(fd_, buffer_, sizeof buffer_);
    if (got < 0) {
      // Neither is a failure: the loop goes back to poll and waits again.
      if (errno == EINTR || errno == EAGAIN) continue;
      read_failed_ = true;
      return traits_type::eof();
    }
    if (got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }
}

std::unique_ptr<Console> Console::ForProcess(const Environment& env) {
  // Standard input is read only through this stream, so nothing is left in
  // another buffer while a read waits on the descriptor.
  static InterruptibleInput input_buffer(STDIN_FILENO);
  // Both are static because the console keeps only a reference to the stream and a pointer to the
  // buffer, and must not outlive them.
  static std::istream input(&input_buffer);
  bool output_is_terminal = isatty(STDOUT_FILENO) == 1;
  auto console = std::make_unique<Console>(
      input, std::cout, std::cerr, isatty(STDIN_FILENO) == 1, output_is_terminal,
      DecideColour(output_is_terminal, env), DecideAnimation(output_is_terminal, env));
  console->SetTerminalFds(STDIN_FILENO, STDOUT_FILENO);
  console->SetInputBuffer(&input_buffer);
  return console;
}

std::optional<TerminalSize> Console::OutputSize() const { return TerminalSizeOf(output_fd_); }

void Console::WriteLocked(std::string_view text) {
  // The block is redrawn where the text ends, and clearing wipes whole rows, so text written while
  // a block is up should end with a line feed.
  const bool live = Animates() && !live_lines_.empty();
  if (live) ClearLiveLocked();
  out_ << text;
  if (live) DrawLiveLocked();
  out_.flush();
}

// Leaves the cursor at the start of the block's first row. A terminal that
// got narrower has wrapped the block's lines onto more rows, so the rows are
// counted at its width now.
void Console::ClearLiveLocked() {
  const std::optional<TerminalSize> size = OutputSize();
  std::size_t rows = 0;
  for (std::size_t width : live_widths_) {
    // Rounded up: a line drawn 100 columns wide takes (100 + 79) / 80 = 2 rows at 80 columns. An
    // empty line counts as one row, as does any line while the size is unknown.
    rows += size && width > size->columns ? (width + size->columns - 1) / size->columns : 1;
  }
  out_ << kClearLine;
  // The cursor rests in the block's last row, cleared just above, so rows - 1 steps up reach the
  // first.
  for (std::size_t row = 1; row < rows; ++row) out_ << kUpAndClearLine;
}

void Console::DrawLiveLocked() {
  const std::optional<TerminalSize> size = OutputSize();
  live_widths_.clear();
  // The cursor cannot go back above the top of the screen, so a block
  // higher than the screen shows the lines that fit.
  std::size_t shown = live_lines_.size();
  // A screen of 24 rows shows at most the first 23 lines.
  if (size && size->rows > 1) shown = std::min(shown, size->rows - 1);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out_ << '\n';
    std::string_view line = live_lines_[i];
    std::string cut;
    // The last column stays free: a line that fills the row leaves terminals
    // disagreeing about where the cursor is.
    if (size && size->columns > 1 && DisplayWidth(line) >= size->columns) {
      cut = TruncateToWidth(line, size->columns - 1);
      line = cut;
    }
    live_widths_.push_back(DisplayWidth(line));
    out_ << line;
  }
}

void Console::Write(std::string_view text) {
  // A debug message that is switched off arrives here as empty text and causes no redraw.
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  WriteLocked(text);
}

void Console::WriteError(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_ << text;
  err_.flush();
}

void Console::SetLiveLine(std::string line) {
  std::vector<std::string> lines;
  if (!line.empty()) lines.push_back(std::move(line));
  SetLiveBlock(std::move(lines));
}

void Console::ClearLiveLine() { ClearLiveBlock(); }

void Console::SetLiveBlock(std::vector<std::string> lines) {
  std::vector<std::string> split;
  for (const std::string& line : lines) {
    for (std::size_t start = 0;;) {
      const auto end = line.find('\n', start);
      split.push_back(line.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::lock_guard lock(mutex_);
  if (!Animates()) return;
  // The old block goes first, while live_widths_ still describes it; the drawing below replaces
  // the widths.
  ClearLiveLocked();
  live_lines_ = std::move(split);
  DrawLiveLocked();
  out_.flush();
}

void Console::ClearLiveBlock() {
  std::lock_guard lock(mutex_);
  // With no block up, the cursor's row may hold ordinary text, which clearing would erase.
  if (!Animates() || live_lines_.empty()) return;
  ClearLiveLocked();
  live_lines_.clear();
  live_widths_.clear();
  out_.flush();
}

Printer Console::Info() { return {*this, Label::kInfo}; }
Printer Console::Success() { return {*this, Label::kSuccess}; }
Printer Console::Warning() { return {*this, Label::kWarning}; }
Printer Console::Error() { return {*this, Label::kError}; }
Printer Console::DebugPrinter() { return {*this, Label::kDebug}; }
Printer Console::Hint() { return {*this, Label::kHint}; }
Printer Console::Prompt() { return {*this, Label::kPrompt}; }
Printer Console::AlertPrompt() { return {*this, Label::kAlertPrompt}; }

void Printer::Message(std::string_view message) {
  console_.Write(LayoutMessage(label_, message, console_.Colour(), console_.Debug()));
}

}  // namespace vyra::console
