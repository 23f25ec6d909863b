#include "console/prompt.h"

#include <istream>

#include <re2/re2.h>

#include "util/text.h"

namespace vyra::console {
namespace {

std::string CleanAnswer(std::string text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') continue;
    cleaned += text[i];
  }
  return cleaned;
}

// The question as an error names it: without the blanks after its colon.
std::string_view QuestionText(std::string_view question) {
  while (!question.empty() && question.back() == ' ') question.remove_suffix(1);
  return question;
}

}  // namespace

bool IsYesNoPattern(std::string_view pattern) {
  return pattern == kYesNoPattern || pattern == "y|n" || pattern == "^y|n$";
}

Error NoAnswerError(std::string_view question, bool read_failed) {
  return Errorf("no answer to \"{}\": standard input {}", QuestionText(question),
                read_failed ? "could not be read" : "is closed");
}

Error UnansweredError(const Console& console, std::string_view question, const std::istream& in) {
  if (console.InputInterrupted()) {
    return Errorf(ErrorKind::kCancelled, "cancelled at \"{}\"", QuestionText(question));
  }
  return NoAnswerError(question, in.bad() || console.InputReadFailed());
}

Result<std::string> AskUserString(Console& console, std::string_view question,
                                  std::string_view pattern, PromptStyle style) {
  const RE2 expression(pattern);
  for (;;) {
    Printer printer = style == PromptStyle::kAlert ? console.AlertPrompt() : console.Prompt();
    printer.Message(question);
    // An assumed yes is shown after the question, so a log tells what was decided.
    if (console.AssumeYes() && IsYesNoPattern(pattern)) {
      console.Write("y\n");
      return std::string("y");
    }

    std::string line;
    std::istream& in = console.In();
    std::getline(in, line);
    // The line feed that getline consumed belongs to the answer as read.
    const bool complete_line = !in.eof() && !in.fail();
    console.Write("\n");
    // End of input, a last line without its line feed and a failed read all
    // leave no answer to use; nobody is there to ask again.
    if (!complete_line) {
      return UnansweredError(console, question, in);
    }
    line += '\n';

    std::string answer = CleanAnswer(std::move(line));
    if (!expression.ok()) {
      return Errorf("error parsing regexp: {}", expression.error());
    }
    if (RE2::PartialMatch(answer, expression)) return answer;

    // The answer is echoed as text: bytes typed or piped in could otherwise
    // drive the terminal.
    Error retry = StatusErrorf(StatusCode::kInvalidArgument,
                               "your response ({}) is not of the right format: {}\nPlease retry...",
                               PrintablePeerText(answer), pattern);
    // A wrong answer asked again is no failure of the run: a warning, so a
    // run that then succeeds shows no error line.
    console.Warning().Println(retry.Text());
  }
}

Error ValidateArgument(std::string_view value, std::string_view pattern) {
  const RE2 expression(pattern);
  if (expression.ok() && RE2::PartialMatch(value, expression)) return {};
  return StatusErrorf(StatusCode::kInvalidArgument, "argument ({}) is not of the right format: {}",
                      value, pattern);
}

}  // namespace vyra::console
