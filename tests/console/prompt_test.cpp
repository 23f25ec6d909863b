/*
 * Checks how a question is printed, how its answer is read and matched against a pattern, and what
 * happens when no answer comes. Most tests feed a string stream and compare the returned answer
 * and the whole output. The interruptible ones use real pipes, since there an answer and Ctrl-C
 * arrive on separate descriptors. A wrong answer leads to a warning and the same question again,
 * until a line matches or the input ends.
 */
#include "console/prompt.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace vyra::console {
namespace {

// Inside the brackets the bar is an ordinary character, so a bar on its own matches as well as y
// or n.
constexpr std::string_view kYesNo = "^[y|n]$";

// A console reading the given input, writing without colour unless asked.
class PromptTest : public ::testing::Test {
 protected:
  // Replaces the text but leaves the stream's state bits alone; after a read that hit the end,
  // clear() has to be called too.
  void SetInput(const std::string& text) { in_.str(text); }

  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  // Declared after the streams because members are built in this order and the console is
  // constructed from them.
  Console console_{in_, out_, err_, true, false, false};
};

std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  // Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(PromptTest, WrongAnswerPrintsRetryErrorAndAsksAgain) {
  SetInput("yes\ny\n");
  auto answer = AskUserString(console_, "Are you sure? (y/n): ", kYesNo);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good answer.
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, "y");
  EXPECT_EQ(out_.str(),
            "  INPUT   Are you sure? (y/n): \n"
            " WARNING  rpc error: code = InvalidArgument desc = your response (yes) is not of the "
            "right format: ^[y|n]$\n"
            "          Please retry...\n"
            "  INPUT   Are you sure? (y/n): \n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(PromptTest, AWrongAnswerIsEchoedWithoutItsControlBytes) {
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the 2 would become part of \x9b.
  SetInput(
      "\x1b]0;owned\x07y\x9b"
      "2J\ny\n");
  auto answer = AskUserString(console_, "Are you sure? (y/n): ", "^y$");
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  // Searching for the escape byte works only because this console writes without colour; a
  // coloured label would contain that byte itself.
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find('\x07'), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("\x9b"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("your response (?]0;owned?y?2J) is not of the right format"),
            std::string::npos)
      << out_.str();
}

struct AnswerCase {
  const char* name;
  std::string input;
  std::string pattern;
  std::string expected;
  // How often the question appears: one more than the number of wrong answers, each of which
  // prints one warning.
  std::size_t asks;
};

class PromptAnswerTest : public PromptTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PromptAnswerTest, ReturnsCleanedMatchingAnswer) {
  const AnswerCase& c = GetParam();
  SetInput(c.input);
  auto answer = AskUserString(console_, "Q: ", c.pattern);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, c.expected);
  EXPECT_EQ(CountOf(out_.str(), " INPUT "), c.asks) << out_.str();
  EXPECT_EQ(CountOf(out_.str(), " WARNING "), c.asks - 1) << out_.str();
}

// Only a carriage return right before the line feed is removed; one inside the answer stays, and
// so do leading blanks, so " y" fails the anchored pattern and the next line is used. Patterns
// without anchors match anywhere, as "ans" does in "my answer". An empty line is an answer like
// any other, and the pattern decides whether it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Prompt, PromptAnswerTest,
    ::testing::Values(AnswerCase{"PlainLine", "y\n", "^[y|n]$", "y", 1},
                      AnswerCase{"CarriageReturnLineFeed", "y\r\n", "^[y|n]$", "y", 1},
                      AnswerCase{"LeadingBlankIsNotTrimmed", " y\nn\n", "^[y|n]$", "n", 2},
                      AnswerCase{"BarIsInsideTheClass", "|\n", "^[y|n]$", "|", 1},
                      AnswerCase{"TwoWrongAnswers", "maybe\nyes\nn\n", "^[y|n]$", "n", 3},
                      AnswerCase{"PatternMatchesAnywhere", "my answer\n", "ans", "my answer", 1},
                      AnswerCase{"EmptyAnswerAllowedByPattern", "\n", "^$", "", 1},
                      AnswerCase{"EmptyAnswerRefused", "\nok\n", ".", "ok", 2},
                      AnswerCase{"OtherCarriageReturnKept", "a\rb\n", "^a\rb$", "a\rb", 1}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(PromptTest, EndOfInputIsAnError) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t asks;
  };
  // The "y" without a line feed matches the pattern, yet it counts as closed input: only a
  // complete line is an answer.
  for (const Case& c : {Case{"Empty", "", 1}, Case{"PartialLine", "y", 1},
                        Case{"EndAfterWrongAnswer", "yes\n", 2}}) {
    SCOPED_TRACE(c.name);
    // The previous case left the stream in its end of input state, and without this reset every
    // later read would fail at once.
    in_.clear();
    SetInput(c.input);
    out_.str("");
    auto answer = AskUserString(console_, "Q: ", kYesNo);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Text(), "no answer to \"Q:\": standard input is closed");
    EXPECT_EQ(CountOf(out_.str(), " INPUT "), c.asks) << out_.str();
    // The line feed after the question is printed even at the end of input.
    EXPECT_EQ(out_.str().back(), '\n');
  }
}

TEST_F(PromptTest, ReadFailureNamesTheQuestion) {
  SetInput("y\n");
  // Marks the stream as broken although a good answer is waiting, so the message must tell a
  // failed read from closed input.
  in_.setstate(std::ios::badbit);
  auto answer = AskUserString(console_, "Are you sure? (y/n): ", kYesNo);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text(),
            "no answer to \"Are you sure? (y/n):\": standard input could not be read");
}

TEST_F(PromptTest, AssumedYesAnswersYesNoQuestionsOnly) {
  console_.SetAssumeYes(true);
  // With nothing to read, a "y" can only come from the assumed answer.
  SetInput("");
  auto yes = AskUserString(console_, "Are you sure? (y/n): ", kYesNo);
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(*yes, "y");
  // The question stays in the output with the answer after it.
  EXPECT_EQ(out_.str(), "  INPUT   Are you sure? (y/n): y\n");
  // Other questions still need input.
  auto other = AskUserString(console_, "Pick: ", "^[0-9]+$");
  EXPECT_FALSE(other.ok());
  // Every spelling the program's yes/no questions are asked with.
  for (std::string_view pattern : {"y|n", "^y|n$"}) {
    auto answered = AskUserString(console_, "Create it? (y|n): ", pattern);
    ASSERT_TRUE(answered.ok()) << pattern;
    EXPECT_EQ(*answered, "y");
  }
}

// Input read from a descriptor, as the program reads its standard input, with
// Ctrl-C signalled on a second one.
class InterruptiblePromptTest : public ::testing::Test {
 protected:
  // The order matters: the stream is built on the buffer and the console on the stream. EXPECT is
  // used because gtest's ASSERT macros cannot be used in a constructor.
  InterruptiblePromptTest() {
    EXPECT_EQ(pipe(input_), 0);
    EXPECT_EQ(pipe(wake_), 0);
    buffer_ = std::make_unique<InterruptibleInput>(input_[0]);
    in_ = std::make_unique<std::istream>(buffer_.get());
    console_ = std::make_unique<Console>(*in_, out_, err_, true, false, false);
    console_->SetInputBuffer(buffer_.get());
    console_->SetInterruptWakeFd(wake_[0]);
  }
  ~InterruptiblePromptTest() override {
    // A test that closes a descriptor early sets it to -1, so the call here fails without effect
    // instead of closing a number that may have been reused.
    for (int fd : {input_[0], input_[1], wake_[0], wake_[1]}) close(fd);
  }
  void Type(std::string_view text) {
    ASSERT_EQ(write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // No signal is raised; a byte in the second pipe makes its read end readable, which is what the
  // console watches.
  void PressCtrlC() { ASSERT_EQ(write(wake_[1], "x", 1), 1); }

  int input_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  std::unique_ptr<InterruptibleInput> buffer_;
  std::unique_ptr<std::istream> in_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::unique_ptr<Console> console_;
};

TEST_F(InterruptiblePromptTest, AnswersAreReadUntilCtrlCWhichWinsOverALineTypedAfterIt) {
  Type("n\n");
  auto first = AskUserString(*console_, "Q: ", kYesNo);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, "n");

  // Both pipes hold data before the question is asked, so the result does not depend on timing:
  // the interrupt is preferred although a matching line is ready.
  PressCtrlC();
  Type("y\n");
  auto second = AskUserString(*console_, "Are you sure? (y/n): ", kYesNo);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().IsCancelled());
  EXPECT_EQ(second.error().Text(), "cancelled at \"Are you sure? (y/n):\"");
  EXPECT_TRUE(console_->InputInterrupted());
}

TEST_F(InterruptiblePromptTest, ClosedInputIsNoCancellation) {
  // Closing the only write end makes the next read report end of input, which must not be taken
  // for Ctrl-C.
  close(input_[1]);
  input_[1] = -1;
  auto answer = AskUserString(*console_, "Q: ", kYesNo);
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().IsCancelled());
  EXPECT_EQ(answer.error().Text(), "no answer to \"Q:\": standard input is closed");
}

TEST_F(PromptTest, EachPromptConsumesOneLine) {
  SetInput("y\nn\nrest\n");
  auto first = AskUserString(console_, "First: ", kYesNo);
  auto second = AskUserString(console_, "Second: ", kYesNo);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "y");
  EXPECT_EQ(*second, "n");
  std::string rest;
  // Reads past the prompts on the same stream: had a prompt taken more than its own line, "rest"
  // would be missing.
  std::getline(in_, rest);
  EXPECT_EQ(rest, "rest");
  EXPECT_EQ(out_.str(), "  INPUT   First: \n  INPUT   Second: \n");
}

TEST(PromptStyleTest, StyleChoosesPrinter) {
  struct Case {
    PromptStyle style;
    std::string_view label;
  };
  // The two styles share the label text and differ only in its background, 106 or 101, so the
  // console has to be built with colour to tell them apart.
  for (const Case& c : {Case{PromptStyle::kNormal, "\x1b[97;106m  INPUT  \x1b[0m"},
                        Case{PromptStyle::kAlert, "\x1b[97;101m  INPUT  \x1b[0m"}}) {
    std::istringstream in("n\n");
    std::ostringstream out;
    std::ostringstream err;
    Console console(in, out, err, true, false, true);
    auto answer = AskUserString(console, "Deploy? ", kYesNo, c.style);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(out.str(), std::string(c.label) + " \x1b[97mDeploy? \x1b[0m\n");
  }
}

TEST(PromptValidateTest, ValidateArgument) {
  // An Error that converts to false means the argument matched. As with answers, the pattern may
  // match anywhere unless it is anchored, so the second call passes with extra words around the
  // name.
  EXPECT_FALSE(ValidateArgument("my-app", "^[a-z-]+$"));
  EXPECT_FALSE(ValidateArgument("x my-app y", "[a-z]+-[a-z]+"));

  // Fails on the capitals and the blank. Message() is the bare description, while Text() puts the
  // status code in front of it.
  Error error = ValidateArgument("My App", "^[a-z-]+$");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error.IsStatus());
  EXPECT_EQ(error.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(error.Message(), "argument (My App) is not of the right format: ^[a-z-]+$");
  EXPECT_EQ(error.Text(),
            "rpc error: code = InvalidArgument desc = argument (My App) is not of the right "
            "format: ^[a-z-]+$");
}

}  // namespace
}  // namespace vyra::console
