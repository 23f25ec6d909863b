/*
 * Checks SelectOne and SelectMany through both ways they take an answer. The by-line tests feed
 * whole typed lines to a ScriptedConsole and compare the numbered list, the retry warnings and the
 * errors. SelectOnTerminalTest gives the console a pseudo-terminal, and its Run helper calls the
 * list on a second thread while the test thread types keys; the drawings are then read back from a
 * string stream. Printed numbers start at 1, while results and choices made in advance are indices
 * from 0, so typing 2 gives index 1.
 */
#include "console/select.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "support/scripted_console.h"

namespace vyra::console {
namespace {

using Indices = std::vector<std::size_t>;

// The search resumes one character after each match, not after its end, so overlapping matches
// count too: "aa" is found twice in "aaa".
std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The indices in `in_advance` count from 0, so {2, 0} means gamma, then alpha. The 15 limits how
// many options are drawn at a time on a terminal; being larger than three, it keeps these tests
// free of scrolling.
SelectOptions ThreeOptions(Indices in_advance = {}) {
  return {"Pick:", {"alpha", "beta", "gamma"}, 15, std::move(in_advance)};
}

TEST(SelectByLineTest, ListsNumberedOptionsAndAsks) {
  testing::ScriptedConsole one("2\n");
  ASSERT_TRUE(SelectOne(one.console, ThreeOptions()).ok());
  EXPECT_EQ(one.Output(),
            "  INPUT   Pick:\n"
            "  1) alpha\n"
            "  2) beta\n"
            "  3) gamma\n"
            "Type a number from 1 to 3: \n");

  // The 0 is refused and the 3 accepted, so the prompt appears twice but the options only once.
  // The indices {2, 0} are offered as "3, 1": one is added to each, and the given order is kept
  // instead of being sorted.
  testing::ScriptedConsole many("0\n3\n");
  ASSERT_TRUE(SelectMany(many.console, ThreeOptions({2, 0})).ok());
  EXPECT_EQ(many.Output(),
            "  INPUT   Pick:\n"
            "  1) alpha\n"
            "  2) beta\n"
            "  3) gamma\n"
            "Type numbers from 1 to 3 separated by commas, or nothing to keep 3, 1: \n"
            " WARNING  your response (0) names 0, which is not a number from 1 to 3\n"
            "          Please retry...\n"
            "Type numbers from 1 to 3 separated by commas, or nothing to keep 3, 1: \n");
}

// One typed session for SelectOne. The input has to end with a valid line, because running out of
// lines makes the call fail instead of returning an index.
struct OneCase {
  const char* name;
  std::string input;
  // An index from 0, so one less than the number typed last.
  std::size_t expected;
  // How often the prompt is printed, the first time included. It must be at least 1, since the
  // test subtracts 1 from this unsigned value to get the number of retries.
  std::size_t asks;
};

// Has no state of its own; it only ties the parameter type to the TEST_P body.
class SelectOneByLineTest : public ::testing::TestWithParam<OneCase> {};

TEST_P(SelectOneByLineTest, ReadsANumberAndAsksAgainAfterWrongOnes) {
  const OneCase& c = GetParam();
  testing::ScriptedConsole scripted(c.input);
  Result<std::size_t> chosen = SelectOne(scripted.console, ThreeOptions());
  // An assertion rather than an expectation, because the next line reads the value, which exists
  // only on success.
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(*chosen, c.expected);
  const std::string out = scripted.Output();
  EXPECT_EQ(CountOf(out, "Type a number"), c.asks) << out;
  // Each refused line gives one warning and one more prompt, so there is one warning fewer than
  // there are prompts.
  EXPECT_EQ(CountOf(out, "Please retry..."), c.asks - 1) << out;
  // The question and the options are listed once, however often it asks.
  EXPECT_EQ(CountOf(out, "Pick:"), 1U) << out;
}

// Blanks, tabs, a carriage return and leading zeros around a number are accepted, but a sign is
// not, even in "+2". In SeveralWrong the lines "x", "4" and the empty one are refused and "1" is
// taken, which makes four prompts and index 0. The number with twenty digits does not fit in 64
// bits and has to be refused like any other wrong answer, not wrapped into the range.
INSTANTIATE_TEST_SUITE_P(
    Select, SelectOneByLineTest,
    ::testing::Values(OneCase{"Number", "2\n", 1, 1}, OneCase{"BlanksAround", " 2 \n", 1, 1},
                      OneCase{"TabAround", "\t3\t\n", 2, 1}, OneCase{"First", "1\n", 0, 1},
                      OneCase{"LeadingZero", "02\n", 1, 1},
                      OneCase{"CarriageReturnLineFeed", "3\r\n", 2, 1},
                      OneCase{"Zero", "0\n2\n", 1, 2}, OneCase{"PastTheEnd", "9\n2\n", 1, 2},
                      OneCase{"Letter", "a\n2\n", 1, 2}, OneCase{"Empty", "\n2\n", 1, 2},
                      OneCase{"TwoNumbers", "1,3\n2\n", 1, 2}, OneCase{"Negative", "-1\n2\n", 1, 2},
                      OneCase{"SignedPositive", "+2\n2\n", 1, 2},
                      OneCase{"TooLargeForAnyInteger", "99999999999999999999999\n3\n", 2, 2},
                      OneCase{"SeveralWrong", "x\n4\n\n1\n", 0, 4}),
    [](const ::testing::TestParamInfo<OneCase>& info) { return std::string(info.param.name); });

// Every input holds one wrong line followed by a valid one, so the call succeeds and the warning
// can be searched for in the output collected on the way.
TEST(SelectByLineTest, RetryMessagesSayWhatWasWrong) {
  struct Case {
    const char* name;
    bool many;
    std::string input;
    std::string message;
  };
  // SelectMany has two different warnings. An empty piece, as in "1,,3" or "1,3,", makes the whole
  // answer no list, while a piece that is not a number in range is named by itself. For "1, 9" the
  // piece is named as 9, without the blank before it, though the full answer is quoted as typed.
  const Case cases[] = {
      {"OneOutOfRange", false, "9\n1\n",
       " WARNING  your response (9) is not a number from 1 to 3\n          Please retry...\n"},
      {"OneNotANumber", false, "a\n1\n",
       " WARNING  your response (a) is not a number from 1 to 3\n          Please retry...\n"},
      {"ManyEmptyPiece", true, "1,,3\n1\n",
       " WARNING  your response (1,,3) is not a list of numbers from 1 to 3 separated by "
       "commas\n          Please retry...\n"},
      {"ManyTrailingComma", true, "1,3,\n1\n",
       " WARNING  your response (1,3,) is not a list of numbers from 1 to 3 separated by "
       "commas\n          Please retry...\n"},
      {"ManyOutOfRange", true, "1, 9\n1\n",
       " WARNING  your response (1, 9) names 9, which is not a number from 1 to 3\n"
       "          Please retry...\n"},
      {"ManyNotANumber", true, "a\n1\n",
       " WARNING  your response (a) names a, which is not a number from 1 to 3\n"
       "          Please retry...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedConsole scripted(c.input);
    // The two calls return different Result types, which a conditional expression could not
    // combine, so each branch is reduced to a bool first.
    const bool ok = c.many ? SelectMany(scripted.console, ThreeOptions()).ok()
                           : SelectOne(scripted.console, ThreeOptions()).ok();
    EXPECT_TRUE(ok);
    EXPECT_NE(scripted.Output().find(c.message), std::string::npos) << scripted.Output();
    // Warnings belong to the same stream as the question; nothing may reach the error stream.
    EXPECT_EQ(scripted.err.str(), "");
  }
}

// One typed session for SelectMany. As with a single choice, the last line has to be one that is
// accepted.
struct ManyCase {
  const char* name;
  // Indices from 0 that an empty answer keeps; a typed list replaces them completely.
  Indices in_advance;
  std::string input;
  // Order matters here: the vectors are compared element by element, so {2, 0} and {0, 2} are
  // different results.
  Indices expected;
  std::size_t asks;
};

class SelectManyByLineTest : public ::testing::TestWithParam<ManyCase> {};

TEST_P(SelectManyByLineTest, ReadsNumbersInTheOrderTyped) {
  const ManyCase& c = GetParam();
  testing::ScriptedConsole scripted(c.input);
  Result<Indices> chosen = SelectMany(scripted.console, ThreeOptions(c.in_advance));
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(*chosen, c.expected);
  // With `asks` at 1 this demands that no warning was printed at all.
  EXPECT_EQ(CountOf(scripted.Output(), "Please retry..."), c.asks - 1) << scripted.Output();
}

// Results follow the order of typing, and a repeated number keeps its first place: "3,1,3" gives
// {2, 0}. The same rule applies to choices made in advance, where {1, 1, 0} confirmed by an empty
// line becomes {1, 0}. A line of blanks counts as empty. One bad piece rejects the whole line, so
// from "1,9" nothing is kept and the following "1" alone decides the result.
INSTANTIATE_TEST_SUITE_P(
    Select, SelectManyByLineTest,
    ::testing::Values(ManyCase{"One", {}, "2\n", {1}, 1}, ManyCase{"Two", {}, "1,3\n", {0, 2}, 1},
                      ManyCase{"OrderAsTyped", {}, "3,1\n", {2, 0}, 1},
                      ManyCase{"BlankAfterComma", {}, "1, 3\n", {0, 2}, 1},
                      ManyCase{"BlanksEverywhere", {}, " 3 , 1 ,2 \n", {2, 0, 1}, 1},
                      ManyCase{"DuplicatesIgnored", {}, "1,1,3\n", {0, 2}, 1},
                      ManyCase{"DuplicateKeepsFirstPlace", {}, "3,1,3\n", {2, 0}, 1},
                      ManyCase{"EmptyPieceAsksAgain", {}, "1,,3\n3\n", {2}, 2},
                      ManyCase{"LeadingCommaAsksAgain", {}, ",1\n1\n", {0}, 2},
                      ManyCase{"ZeroAsksAgain", {}, "0\n1\n", {0}, 2},
                      ManyCase{"PastTheEndAsksAgain", {}, "1,9\n1\n", {0}, 2},
                      ManyCase{"LetterAsksAgain", {}, "a\n1\n", {0}, 2},
                      ManyCase{"SemicolonAsksAgain", {}, "1;3\n1\n", {0}, 2},
                      ManyCase{"EmptyKeepsChosenInAdvance", {2, 0}, "\n", {2, 0}, 1},
                      ManyCase{"BlanksKeepChosenInAdvance", {1}, "  \n", {1}, 1},
                      ManyCase{"AnswerReplacesChosenInAdvance", {0}, "2\n", {1}, 1},
                      ManyCase{"ChosenInAdvanceTwiceCountsOnce", {1, 1, 0}, "\n", {1, 0}, 1}),
    [](const ::testing::TestParamInfo<ManyCase>& info) { return std::string(info.param.name); });

// Covers the cases where asking again cannot help, so the call returns an error instead of another
// prompt.
TEST(SelectByLineTest, FailuresEndTheQuestion) {
  struct Case {
    const char* name;
    bool many;
    Indices in_advance;
    std::string input;
    std::string error;
  };
  // A last line without a line feed is no answer: "2" alone gives the closed input error, although
  // 2 would be a valid number. Choices made in advance do not stand in for an answer when input is
  // closed. With three options the valid indices are 0 to 2, so 3 is the first one out of range;
  // that message shows the index itself, not the number plus 1 used in prompts.
  const Case cases[] = {
      {"OneClosedInput", false, {}, "", "no answer to \"Pick:\": standard input is closed"},
      {"OneLastLineWithoutLineFeed",
       false,
       {},
       "2",
       "no answer to \"Pick:\": standard input is closed"},
      {"OneClosedAfterWrongAnswer",
       false,
       {},
       "9\n",
       "no answer to \"Pick:\": standard input is closed"},
      {"ManyClosedInput", true, {0}, "", "no answer to \"Pick:\": standard input is closed"},
      {"ManyEmptyWithNothingChosenInAdvance", true, {}, "\n", "nothing was chosen for \"Pick:\""},
      {"ManyChosenInAdvanceOutOfRange",
       true,
       {3},
       "1\n",
       "option 3 cannot be chosen in advance: there are 3 options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedConsole scripted(c.input);
    // The Error is held by value because the Result it comes from is a temporary that is gone
    // after this statement.
    const Error error = c.many ? SelectMany(scripted.console, ThreeOptions(c.in_advance)).error()
                               : SelectOne(scripted.console, ThreeOptions()).error();
    EXPECT_EQ(error.Text(), c.error);
  }
}

TEST(SelectByLineTest, ClosedInputNamesTheQuestionWithoutTrailingBlanks) {
  testing::ScriptedConsole scripted("");
  SelectOptions options = ThreeOptions();
  // Two blanks at the end, as a caller might write to separate the question from the answer; the
  // error has to quote the question without them.
  options.question = "Which one?  ";
  EXPECT_EQ(SelectOne(scripted.console, options).error().Text(),
            "no answer to \"Which one?\": standard input is closed");
}

// The input holds a line that would otherwise be a usable answer, so the refusal comes from the
// empty list and not from closed input. Both calls share one console, and its output is checked
// after the second, so neither may print.
TEST(SelectByLineTest, AnEmptyListIsRefusedBeforeAnythingIsPrinted) {
  testing::ScriptedConsole scripted("1\n");
  const SelectOptions empty{"Pick:", {}, 15, {}};
  EXPECT_EQ(SelectOne(scripted.console, empty).error().Text(),
            "there are no options to choose from");
  EXPECT_EQ(SelectMany(scripted.console, empty).error().Text(),
            "there are no options to choose from");
  EXPECT_EQ(scripted.Output(), "");
}

// The keyboard list in a pseudo-terminal: the list reads keys from it and
// asks it for its size, and draws into a string stream.
class SelectOnTerminalTest : public ::testing::Test {
 protected:
  // One descriptor serves as both terminal descriptors, so the keys and the window size come from
  // the same pseudo-terminal.
  SelectOnTerminalTest() { console_.SetTerminalFds(pty_.terminal(), pty_.terminal()); }

  // Runs the list on its own thread, types `keys` once the terminal reads
  // single keys, and returns what the list returned.
  template <typename Select>
  auto Run(Select select, std::string_view keys) {
    // Saved before the thread starts, so that the settings can be compared after the list has
    // returned.
    const termios before = pty_.Settings();
    // The optional lets the result be built on the other thread without needing a default
    // constructor. It is written there and read here only after join(), which orders the two
    // accesses, so no lock is needed.
    std::optional<decltype(select())> result;
    std::thread list([&] { result.emplace(select()); });
    // Keys typed before the switch would still be subject to line editing, echo and signal keys. A
    // failed wait is only recorded: leaving early would destroy a thread that is still joinable,
    // which ends the whole process.
    const bool keyboard = pty_.WaitForKeyboardMode();
    EXPECT_TRUE(keyboard) << "the list did not switch the terminal to single keys";
    EXPECT_EQ(pty_.Settings().c_lflag & ECHO, 0U);
    // With ISIG off, Ctrl-C reaches the list as the byte 0x03 instead of raising a signal, which
    // the interruption test relies on.
    EXPECT_EQ(pty_.Settings().c_lflag & ISIG, 0U);
    pty_.Type(keys);
    // Waits until the list returns, so `keys` must end with something that ends it, such as Enter
    // or Ctrl-C; otherwise the test hangs here.
    list.join();
    const termios after = pty_.Settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    return *result;
  }

  // Every drawing of the list, from its first line to the last line.
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    std::string out = out_.str();
    const std::string clear = "\r\x1b[2K";
    // Text before the first clear, such as the sequence that hides the cursor, belongs to no
    // frame. The loop moves on through the search inside its body.
    for (auto at = out.find(clear); at != std::string::npos;) {
      // A redraw clears the current line and then goes up and clears once for each further line.
      // Each such step is 8 bytes long and is skipped here, so that a frame starts with its
      // visible text.
      auto start = at + clear.size();
      while (out.compare(start, 8, "\x1b[1A\x1b[2K") == 0) start += 8;
      at = out.find(clear, start);
      // The last frame has no clear after it and runs to the end of the stream, so it also holds
      // the sequence that shows the cursor again.
      frames.push_back(out.substr(start, at == std::string::npos ? at : at - start));
    }
    return frames;
  }

  // Declared before console_, so it is built earlier and destroyed later than the console that
  // uses its descriptor.
  testing::Pty pty_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  // The third flag turns colour on and the fourth allows drawing in place; the last two tests each
  // change one of them. The console is built on the three streams and therefore has to be declared
  // after them.
  Console console_{in_, out_, err_, true, true, false, true};
};

// The keys are Down, Down, Space and Enter. Beta is checked in advance and the selector starts at
// alpha, so Space on the third row adds gamma behind beta and the result is {1, 2}.
TEST_F(SelectOnTerminalTest, DrawsInPlaceAndLeavesOneSummaryLine) {
  Result<Indices> chosen =
      Run([&] { return SelectMany(console_, ThreeOptions({1})); }, "\x1b[B\x1b[B \r");
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(*chosen, (Indices{1, 2}));
  // A drawing is four lines without a final line feed, so the cursor rests on the last one.
  // Removing it takes one clear of that line and three steps up. The first drawing has nothing
  // above it to remove and only clears its own line.
  EXPECT_EQ(out_.str(),
            "\x1b[?25l"
            "\r\x1b[2K  INPUT   Pick:\n> [ ] alpha\n  [x] beta\n  [ ] gamma"
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"
            "  INPUT   Pick:\n  [ ] alpha\n> [x] beta\n  [ ] gamma"
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"
            "  INPUT   Pick:\n  [ ] alpha\n  [x] beta\n> [ ] gamma"
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"
            "  INPUT   Pick:\n  [ ] alpha\n  [x] beta\n> [x] gamma"
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"
            "  INPUT   Pick: beta, gamma\n"
            "\x1b[?25h");
}

TEST_F(SelectOnTerminalTest, KeysMoveTheSelectorAndChoose) {
  struct Case {
    const char* name;
    bool many;
    Indices in_advance;
    std::string keys;
    Indices expected;
  };
  // In OrderOfChecking gamma is checked before alpha, which gives {2, 0}, not the order on screen.
  // RecheckingAppends starts with {0, 1}: the first Space removes 0 and leaves {1}, the second
  // puts it at the end, giving {1, 0}. Arrow keys are accepted in both forms, with "[" and with
  // "O" after the escape, and a longer sequence such as Ctrl-Left must not move the selector.
  const Case cases[] = {
      {"EnterTakesTheFirst", false, {}, "\r", {0}},
      {"LineFeedConfirmsToo", false, {}, "\n", {0}},
      {"DownDown", false, {}, "\x1b[B\x1b[B\r", {2}},
      {"ApplicationModeArrows", false, {}, "\x1bOB\x1bOB\x1bOA\r", {1}},
      {"UpAtTheTopStays", false, {}, "\x1b[A\x1b[A\r", {0}},
      {"DownAtTheBottomStays", false, {}, "\x1b[B\x1b[B\x1b[B\x1b[B\r", {2}},
      {"OtherKeysAndSequencesIgnored", false, {}, "x\x1b[C\x1b[1;5D\x1b[3~\x1b[B\r", {1}},
      {"SpaceDoesNothingInASingleChoice", false, {}, " \x1b[B \r", {1}},
      {"OrderOfChecking", true, {}, "\x1b[B\x1b[B \x1b[A\x1b[A \r", {2, 0}},
      {"ChosenInAdvanceFirst", true, {2}, " \r", {2, 0}},
      {"UncheckingRemoves", true, {0, 2}, " \r", {2}},
      {"RecheckingAppends", true, {0, 1}, "  \r", {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    if (c.many) {
      Result<Indices> chosen =
          Run([&] { return SelectMany(console_, ThreeOptions(c.in_advance)); }, c.keys);
      ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
      EXPECT_EQ(*chosen, c.expected);
    } else {
      Result<std::size_t> chosen = Run([&] { return SelectOne(console_, ThreeOptions()); }, c.keys);
      ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
      // The braces build a vector holding this one index; parentheses would build a vector of that
      // many zeros.
      EXPECT_EQ(Indices{*chosen}, c.expected);
    }
  }
}

TEST_F(SelectOnTerminalTest, EndingWithoutAChoiceRestoresTheTerminal) {
  struct Case {
    const char* name;
    bool many;
    std::string keys;
    std::string error;
  };
  const Case cases[] = {
      {"CtrlC", false, "\x1b[B\x03", "interrupted"},
      {"CtrlCInAMultipleChoice", true, " \x03", "interrupted"},
      {"ConfirmingNothing", true, "\r", "nothing was chosen for \"Pick:\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is shared by all cases, so without this a case that printed nothing could pass on
    // the ending left by the one before.
    out_.str("");
    const Error error =
        c.many ? Run([&] { return SelectMany(console_, ThreeOptions()); }, c.keys).error()
               : Run([&] { return SelectOne(console_, ThreeOptions()); }, c.keys).error();
    EXPECT_EQ(error.Text(), c.error);
    // The list is cleared, no summary is left and the cursor shows again.
    const std::string out = out_.str();
    EXPECT_TRUE(out.ends_with("\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[?25h"))
        << out;
  }
}

TEST_F(SelectOnTerminalTest, TheWindowScrollsWithTheSelector) {
  // Three rows for six options, so the selector can leave the window at both ends.
  const SelectOptions options{"Pick:", {"o1", "o2", "o3", "o4", "o5", "o6"}, 3, {}};
  // Down four times: the window follows to o3..o5; up three times: o2..o4.
  Result<std::size_t> chosen = Run([&] { return SelectOne(console_, options); },
                                   "\x1b[B\x1b[B\x1b[B\x1b[B\x1b[A\x1b[A\x1b[A\r");
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(*chosen, 1U);
  const std::vector<std::string> frames = Frames();
  // One first drawing, seven moves and the summary make nine. Four steps down and three up from
  // index 0 end at index 1.
  ASSERT_EQ(frames.size(), 9U) << out_.str();
  const std::string question = "  INPUT   Pick:\n";
  EXPECT_EQ(frames[0], question + "> o1\n  o2\n  o3");
  EXPECT_EQ(frames[2], question + "  o1\n  o2\n> o3");
  EXPECT_EQ(frames[3], question + "  o2\n  o3\n> o4");
  EXPECT_EQ(frames[4], question + "  o3\n  o4\n> o5");
  // Moving up inside the window leaves it in place; it scrolls only when the selector would pass
  // its first row, as in frame 7.
  EXPECT_EQ(frames[5], question + "  o3\n> o4\n  o5");
  EXPECT_EQ(frames[7], question + "> o2\n  o3\n  o4");
}

TEST_F(SelectOnTerminalTest, ALowWindowShowsFewerRowsAndNarrowOneCutsLines) {
  const SelectOptions options{
      "Pick:", {"first option", "second option", "third option", "fourth option"}, 15, {}};
  // Twelve columns by four rows. The drawing uses one less of each: lines are cut to 11 columns,
  // and three lines leave room for the question and two options.
  pty_.Resize(12, 4);
  Result<std::size_t> chosen = Run([&] { return SelectOne(console_, options); }, "\x1b[B\x1b[B\r");
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(*chosen, 2U);
  const std::vector<std::string> frames = Frames();
  ASSERT_EQ(frames.size(), 4U) << out_.str();
  EXPECT_EQ(frames[0], "  INPUT   P\n> first opt\n  second op");
  // Reaching the third option moves the two-row window down by one.
  EXPECT_EQ(frames[2], "  INPUT   P\n  second op\n> third opt");
  // The summary is final output and stays whole.
  EXPECT_EQ(frames[3], "  INPUT   Pick: third option\n\x1b[?25h");
}

TEST_F(SelectOnTerminalTest, ColourMarksTheSelectorAndChecks) {
  // A second console on the same streams, so Frames() still sees its output; only the colour flag
  // differs from console_.
  Console colour(in_, out_, err_, true, true, true, true);
  colour.SetTerminalFds(pty_.terminal(), pty_.terminal());
  Result<Indices> chosen = Run([&] { return SelectMany(colour, ThreeOptions({0})); }, "\r");
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  const std::vector<std::string> frames = Frames();
  ASSERT_EQ(frames.size(), 2U) << out_.str();
  // Only the row with the selector and the check is coloured; the other two rows contain no escape
  // sequences.
  EXPECT_EQ(frames[0],
            "\x1b[97;106m  INPUT  \x1b[0m \x1b[97mPick:\x1b[0m\n"
            "\x1b[96m> \x1b[0m[\x1b[96mx\x1b[0m] \x1b[96malpha\x1b[0m\n"
            "  [ ] beta\n"
            "  [ ] gamma");
  EXPECT_EQ(frames[1],
            "\x1b[97;106m  INPUT  \x1b[0m \x1b[97mPick:\x1b[0m \x1b[96malpha\x1b[0m\n\x1b[?25h");
}

// Calls SelectOne directly, since Run would wait for a switch to single keys that does not come.
// The terminal descriptors are set, yet the answer is read as a line from in_ and no escape
// sequence is written.
TEST_F(SelectOnTerminalTest, WithoutAnimationTheListIsNumbered) {
  Console plain(in_, out_, err_, true, true, false, false);
  plain.SetTerminalFds(pty_.terminal(), pty_.terminal());
  in_.str("3\n");
  Result<std::size_t> chosen = SelectOne(plain, ThreeOptions());
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(*chosen, 2U);
  EXPECT_NE(out_.str().find("  3) gamma\n"), std::string::npos);
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vyra::console
