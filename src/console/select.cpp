#include "console/select.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <istream>
#include <optional>
#include <string_view>

#include "console/prompt.h"

namespace vyra::console {
namespace {

constexpr int kPrimary = 96;
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr unsigned char kCtrlC = 3;
constexpr unsigned char kEscape = 0x1b;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The question as the summary line and errors show it: without the blanks
// after its colon.
std::string_view QuestionText(std::string_view question) {
  while (!question.empty() && question.back() == ' ') question.remove_suffix(1);
  return question;
}

Error NothingChosen(std::string_view question) {
  return Errorf("nothing was chosen for \"{}\"", QuestionText(question));
}

// The options chosen in advance, each once, in their given order.
Result<std::vector<std::size_t>> ChosenInAdvance(const SelectOptions& options) {
  std::vector<std::size_t> chosen;
  for (std::size_t index : options.chosen_in_advance) {
    if (index >= options.options.size()) {
      return Errorf("option {} cannot be chosen in advance: there are {} options", index,
                    options.options.size());
    }
    if (std::find(chosen.begin(), chosen.end(), index) == chosen.end()) chosen.push_back(index);
  }
  return chosen;
}

std::string JoinChosen(const SelectOptions& options, const std::vector<std::size_t>& chosen) {
  std::string text;
  for (std::size_t index : chosen) {
    if (!text.empty()) text += ", ";
    text += options.options[index];
  }
  return text;
}

// A number from 1 to `count` standing alone (blanks around it allowed), as
// the option's index.
std::optional<std::size_t> OptionNumber(std::string_view text, std::size_t count) {
  text = TrimBlanks(text);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (number < 1 || number > count) return std::nullopt;
  return number - 1;
}

struct LineAnswer {
  std::string text;
  Error error;
};

// Reads one whole line; end of input (also a last line without its line feed)
// leaves no answer. Like a prompt, it ends the line the answer was typed on.
LineAnswer ReadAnswerLine(Console& console, std::string_view question) {
  std::string line;
  std::istream& in = console.In();
  std::getline(in, line);
  const bool complete_line = !in.eof() && !in.fail();
  console.Write("\n");
  if (!complete_line) return {{}, UnansweredError(console, question, in)};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {std::move(line), {}};
}

void PrintNumbered(Console& console, const SelectOptions& options) {
  console.Prompt().Println(QuestionText(options.question));
  std::string list;
  for (std::size_t i = 0; i < options.options.size(); ++i) {
    list += fmt::format("  {}) {}\n", i + 1, options.options[i]);
  }
  console.Write(list);
}

void Retry(Console& console, std::string_view why) {
  // Asked again, so no failure of the run: a warning.
  console.Warning().Println(fmt::format("{}\nPlease retry...", why));
}

Result<std::size_t> SelectOneByLine(Console& console, const SelectOptions& options) {
  const std::size_t count = options.options.size();
  PrintNumbered(console, options);
  for (;;) {
    console.Write(fmt::format("Type a number from 1 to {}: ", count));
    LineAnswer answer = ReadAnswerLine(console, options.question);
    if (answer.error) return answer.error;
    if (auto index = OptionNumber(answer.text, count)) return *index;
    Retry(console,
          fmt::format("your response ({}) is not a number from 1 to {}", answer.text, count));
  }
}

Result<std::vector<std::size_t>> SelectManyByLine(Console& console, const SelectOptions& options,
                                                  const std::vector<std::size_t>& in_advance) {
  const std::size_t count = options.options.size();
  PrintNumbered(console, options);
  std::string keep;
  for (std::size_t index : in_advance) {
    keep += fmt::format("{}{}", keep.empty() ? "" : ", ", index + 1);
  }
  const std::string ask =
      keep.empty()
          ? fmt::format("Type numbers from 1 to {} separated by commas: ", count)
          : fmt::format("Type numbers from 1 to {} separated by commas, or nothing to keep {}: ",
                        count, keep);
  for (;;) {
    console.Write(ask);
    LineAnswer answer = ReadAnswerLine(console, options.question);
    if (answer.error) return answer.error;
    if (TrimBlanks(answer.text).empty()) {
      if (in_advance.empty()) return NothingChosen(options.question);
      return in_advance;
    }

    std::vector<std::size_t> chosen;
    std::optional<std::string> problem;
    std::string_view rest = answer.text;
    for (bool last = false; !last;) {
      const auto comma = rest.find(',');
      last = comma == std::string_view::npos;
      const std::string_view piece = TrimBlanks(rest.substr(0, comma));
      if (!last) rest.remove_prefix(comma + 1);
      if (piece.empty()) {
        problem = fmt::format("is not a list of numbers from 1 to {} separated by commas", count);
        break;
      }
      const std::optional<std::size_t> index = OptionNumber(piece, count);
      if (!index) {
        problem = fmt::format("names {}, which is not a number from 1 to {}", piece, count);
        break;
      }
      if (std::find(chosen.begin(), chosen.end(), *index) == chosen.end()) {
        chosen.push_back(*index);
      }
    }
    if (!problem) return chosen;
    Retry(console, fmt::format("your response ({}) {}", answer.text, *problem));
  }
}

// Keys arrive one byte at a time without echo, and Ctrl-C arrives as a byte
// so that the terminal is put back before the program ends. The terminal's
// settings come back whatever way the list ends.
class KeyboardMode {
 public:
  explicit KeyboardMode(int fd) : fd_(fd) {}
  ~KeyboardMode() {
    if (entered_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  KeyboardMode(const KeyboardMode&) = delete;
  KeyboardMode& operator=(const KeyboardMode&) = delete;

  bool Enter() {
    if (tcgetattr(fd_, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps keys typed ahead; the output settings stay, so a line
    // feed still starts its line at the left.
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) return false;
    entered_ = true;
    return true;
  }

 private:
  int fd_;
  termios saved_{};
  bool entered_ = false;
};

enum class Key { kUp, kDown, kSpace, kEnter, kInterrupt, kOther };

struct KeyRead {
  Key key = Key::kOther;
  Error error;
};

// One byte, or the reason there is none: end of input or a read failure.
std::optional<unsigned char> ReadByte(int fd, Error& error, std::string_view question) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    error = NoAnswerError(question, got < 0);
    return std::nullopt;
  }
}

Key KeyOf(unsigned char byte) {
  switch (byte) {
    case '\r':
    case '\n':
      return Key::kEnter;
    case ' ':
      return Key::kSpace;
    case kCtrlC:
      return Key::kInterrupt;
    default:
      return Key::kOther;
  }
}

// Arrow keys come as ESC [ A or, in the terminal's application mode,
// ESC O A; other sequences are read to their end and ignored. An escape key
// on its own is taken with the key after it.
KeyRead ReadKey(int fd, std::string_view question) {
  KeyRead result;
  std::optional<unsigned char> byte = ReadByte(fd, result.error, question);
  if (!byte) return result;
  if (*byte != kEscape) {
    result.key = KeyOf(*byte);
    return result;
  }
  std::optional<unsigned char> introducer = ReadByte(fd, result.error, question);
  if (!introducer) return result;
  if (*introducer != '[' && *introducer != 'O') {
    result.key = KeyOf(*introducer);
    return result;
  }
  for (;;) {
    std::optional<unsigned char> next = ReadByte(fd, result.error, question);
    if (!next) return result;
    if (*next >= 0x40 && *next <= 0x7E) {
      result.key = *next == 'A' ? Key::kUp : *next == 'B' ? Key::kDown : Key::kOther;
      return result;
    }
  }
}

class InteractiveList {
 public:
  InteractiveList(Console& console, const SelectOptions& options, bool multiple,
                  std::vector<std::size_t> chosen)
      : console_(console), options_(options), multiple_(multiple), chosen_(std::move(chosen)) {}

  // The chosen indices, in the order they were chosen; a single choice is
  // the one under the selector.
  Result<std::vector<std::size_t>> Run() {
    for (;;) {
      Draw();
      KeyRead read = ReadKey(console_.InputFd(), options_.question);
      if (read.error) return read.error;
      switch (read.key) {
        case Key::kUp:
          if (cursor_ > 0) --cursor_;
          break;
        case Key::kDown:
          if (cursor_ + 1 < options_.options.size()) ++cursor_;
          break;
        case Key::kSpace:
          if (multiple_) Toggle();
          break;
        case Key::kEnter:
          if (!multiple_) return std::vector<std::size_t>{cursor_};
          if (chosen_.empty()) return NothingChosen(options_.question);
          return chosen_;
        case Key::kInterrupt:
          // The terminal sent Ctrl-C as a key, not a signal; the run ends as
          // an interrupted one all the same.
          return Errorf(ErrorKind::kCancelled, "interrupted");
        case Key::kOther:
          break;
      }
    }
  }

 private:
  void Toggle() {
    auto at = std::find(chosen_.begin(), chosen_.end(), cursor_);
    if (at == chosen_.end()) {
      chosen_.push_back(cursor_);
    } else {
      chosen_.erase(at);
    }
  }

  bool Checked(std::size_t index) const {
    return std::find(chosen_.begin(), chosen_.end(), index) != chosen_.end();
  }

  void Draw() {
    std::string question =
        LayoutMessage(Label::kPrompt, options_.question, console_.Colour(), console_.Debug());
    const auto question_rows =
        static_cast<std::size_t>(std::count(question.begin(), question.end(), '\n')) + 1;
    // The whole list must fit on the screen, as the console's live block
    // does, to be found again for the next drawing; the window may have
    // changed its height since the last one.
    const std::size_t count = options_.options.size();
    std::size_t rows = std::min(std::max<std::size_t>(options_.max_rows, 1), count);
    if (auto size = console_.OutputSize(); size && size->rows > question_rows + 1) {
      rows = std::min(rows, size->rows - question_rows - 1);
    }
    if (cursor_ < top_) top_ = cursor_;
    if (cursor_ >= top_ + rows) top_ = cursor_ - rows + 1;
    top_ = std::min(top_, count - rows);

    std::vector<std::string> lines = {std::move(question)};
    for (std::size_t i = top_; i < top_ + rows; ++i) {
      const bool current = i == cursor_;
      std::string line = current ? console_.Paint("> ", kPrimary) : std::string("  ");
      if (multiple_) line += "[" + (Checked(i) ? console_.Paint("x", kPrimary) : " ") + "] ";
      line += current ? console_.Paint(options_.options[i], kPrimary) : options_.options[i];
      lines.push_back(std::move(line));
    }
    console_.SetLiveBlock(std::move(lines));
  }

  Console& console_;
  const SelectOptions& options_;
  bool multiple_;
  std::vector<std::size_t> chosen_;
  std::size_t cursor_ = 0;
  std::size_t top_ = 0;
};

bool OnTerminal(Console& console) {
  return console.InputIsTerminal() && console.OutputIsTerminal() && console.Animates() &&
         console.InputFd() >= 0 && isatty(console.InputFd()) == 1;
}

// Runs the list on the terminal, or returns nothing when the terminal cannot
// be switched to reading single keys. The list makes way for one line with
// the question and the answer.
std::optional<Result<std::vector<std::size_t>>> SelectOnTerminal(Console& console,
                                                                 const SelectOptions& options,
                                                                 bool multiple,
                                                                 std::vector<std::size_t> chosen) {
  KeyboardMode keyboard(console.InputFd());
  if (!keyboard.Enter()) return std::nullopt;
  console.Write(kHideCursor);
  Result<std::vector<std::size_t>> result =
      InteractiveList(console, options, multiple, std::move(chosen)).Run();
  console.ClearLiveBlock();
  if (result.ok()) {
    console.Write(LayoutMessage(Label::kPrompt, QuestionText(options.question), console.Colour(),
                                console.Debug()) +
                  " " + console.Paint(JoinChosen(options, *result), kPrimary) + "\n");
  }
  console.Write(kShowCursor);
  return result;
}

}  // namespace

Result<std::size_t> SelectOne(Console& console, const SelectOptions& options) {
  if (options.options.empty()) return Errorf("there are no options to choose from");
  if (OnTerminal(console)) {
    if (auto chosen = SelectOnTerminal(console, options, false, {})) {
      if (!chosen->ok()) return chosen->error();
      return (**chosen).front();
    }
  }
  return SelectOneByLine(console, options);
}

Result<std::vector<std::size_t>> SelectMany(Console& console, const SelectOptions& options) {
  if (options.options.empty()) return Errorf("there are no options to choose from");
  Result<std::vector<std::size_t>> in_advance = ChosenInAdvance(options);
  if (!in_advance.ok()) return in_advance.error();
  if (OnTerminal(console)) {
    if (auto chosen = SelectOnTerminal(console, options, true, *in_advance)) return *chosen;
  }
  return SelectManyByLine(console, options, *in_advance);
}

}  // namespace vyra::console
