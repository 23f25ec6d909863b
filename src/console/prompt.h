#ifndef VYRA_CONSOLE_PROMPT_H_
#define VYRA_CONSOLE_PROMPT_H_

#include <istream>
#include <string>
#include <string_view>

#include "console/console.h"
#include "util/error.h"

namespace vyra::console {

enum class PromptStyle {
  kNormal,  // the prompt printer: sign-in, init, clear, define, build, selection
  kAlert,   // the alert prompt printer: the update prompt and deploy
};

// The expression of the program's yes/no questions.
inline constexpr std::string_view kYesNoPattern = "^[y|n]$";
// Whether `pattern` is one of the expressions the program's yes/no questions
// are asked with: "^[y|n]$", "y|n" or "^y|n$". --yes answers all of them.
bool IsYesNoPattern(std::string_view pattern);

// Asks `question` until the answer (one line, line endings removed) matches
// `pattern` anywhere; a wrongly formed answer prints the retry error and asks
// again. End of input or a read failure is an error naming the question. A
// yes/no question on a console that assumes yes is answered "y" at once.
Result<std::string> AskUserString(Console& console, std::string_view question,
                                  std::string_view pattern,
                                  PromptStyle style = PromptStyle::kNormal);

// The error of a question that got no answer: "no answer to "<question>":
// standard input is closed", or "could not be read" after a read failure. The
// question is named without the blanks after its colon.
Error NoAnswerError(std::string_view question, bool read_failed);

// Why a read of `console`'s input for `question` gave no answer: Ctrl-C
// pressed while it waited (a cancelled error: "cancelled at "<question>""),
// else NoAnswerError.
Error UnansweredError(const Console& console, std::string_view question, const std::istream& in);

// Nothing when `pattern` matches `value`, else the invalid-argument error
// "argument (<value>) is not of the right format: <pattern>". Prints nothing.
Error ValidateArgument(std::string_view value, std::string_view pattern);

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_PROMPT_H_
