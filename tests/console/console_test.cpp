/*
 * Checks the exact bytes a console writes: labelled messages, the choice of colour and animation,
 * and the live text that stays below ordinary output. Layout and environment rules are tested as
 * plain functions over tables. The console itself writes to string streams, so a test compares the
 * whole output, escape sequences included. Live text has state: what was drawn last decides how
 * many rows the next write has to clear, so the order of calls in those tests matters.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty.h"
#include "util/environment.h"

namespace vyra::console {
namespace {

struct LayoutCase {
  const char* name;
  Label label;
  std::string message;
  bool colour;
  // Matters only for kDebug: with it off the layout is empty text, without even a line feed, while
  // the other labels ignore it.
  bool debug_on;
  std::string expected;
};

class LayoutMessageTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutMessageTest, ProducesExactBytes) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(LayoutMessage(c.label, c.message, c.colour, c.debug_on), c.expected);
}

// A plain label gets a blank on both sides and one more before the message. INFO is 4 wide, so
// later lines are indented by 4 + 2 + 1 = 7 columns. In colour the label block is repeated as
// coloured blanks on each further line, and line feeds stay outside the colour sequences. Several
// line feeds at the end become one, but none is added where there was none.
INSTANTIATE_TEST_SUITE_P(
    Console, LayoutMessageTest,
    ::testing::Values(
        LayoutCase{"InfoPlain", Label::kInfo, "hello", false, false, " INFO  hello"},
        LayoutCase{"InfoColour", Label::kInfo, "hello", true, false,
                   "\x1b[30;46m INFO \x1b[0m \x1b[96mhello\x1b[0m"},
        LayoutCase{"SuccessColourWithLineFeed", Label::kSuccess, "done\n", true, false,
                   "\x1b[30;42m SUCCESS \x1b[0m \x1b[32mdone\x1b[0m\n"},
        LayoutCase{"WarningPlain", Label::kWarning, "careful\n", false, false,
                   " WARNING  careful\n"},
        LayoutCase{"WarningColour", Label::kWarning, "careful", true, false,
                   "\x1b[30;43m WARNING \x1b[0m \x1b[33mcareful\x1b[0m"},
        // The error label is 7 wide, so its block and the indent are 9 wide.
        LayoutCase{"ErrorTwoLinesPlain", Label::kError, "first\nsecond\n", false, false,
                   "  ERROR   first\n          second\n"},
        LayoutCase{"ErrorTwoLinesColour", Label::kError, "first\nsecond", true, false,
                   "\x1b[30;101m  ERROR  \x1b[0m \x1b[91mfirst\x1b[0m\n"
                   "\x1b[30;101m         \x1b[0m \x1b[91msecond\x1b[0m"},
        LayoutCase{"InfoTwoLinesIndentFollowsLabelWidth", Label::kInfo, "a\nb", false, false,
                   " INFO  a\n       b"},
        LayoutCase{"TrailingLineFeedsCollapseToOne", Label::kSuccess, "done\n\n", false, false,
                   " SUCCESS  done\n"},
        LayoutCase{"TrailingLineFeedsCollapseToOneColour", Label::kInfo, "x\n\n\n", true, false,
                   "\x1b[30;46m INFO \x1b[0m \x1b[96mx\x1b[0m\n"},
        LayoutCase{"EmptyLineInsideIsKept", Label::kInfo, "a\n\nb\n", false, false,
                   " INFO  a\n       \n       b\n"},
        LayoutCase{"EmptyMessagePlain", Label::kInfo, "", false, false, " INFO  "},
        LayoutCase{"EmptyMessageColour", Label::kInfo, "", true, false,
                   "\x1b[30;46m INFO \x1b[0m \x1b[96m\x1b[0m"},
        LayoutCase{"OnlyLineFeed", Label::kWarning, "\n", false, false, " WARNING  \n"},
        LayoutCase{"DebugOff", Label::kDebug, "details\n", true, false, ""},
        LayoutCase{"DebugOffPlain", Label::kDebug, "details\nmore\n", false, false, ""},
        LayoutCase{"DebugOnPlain", Label::kDebug, "details\n", false, true, "  DEBUG   details\n"},
        LayoutCase{"DebugOnColour", Label::kDebug, "details", true, true,
                   "\x1b[30;100m  DEBUG  \x1b[0m \x1b[90mdetails\x1b[0m"},
        LayoutCase{"DebugSwitchDoesNotHideOthers", Label::kError, "bad", false, false,
                   "  ERROR   bad"},
        LayoutCase{"HintColour", Label::kHint, "try this", true, false,
                   "\x1b[93;100m  HINT  \x1b[0m \x1b[93mtry this\x1b[0m"},
        LayoutCase{"HintTwoLinesPlain", Label::kHint, "a\nb", false, false,
                   "  HINT   a\n         b"},
        LayoutCase{"PromptColour", Label::kPrompt, "Name: ", true, false,
                   "\x1b[97;106m  INPUT  \x1b[0m \x1b[97mName: \x1b[0m"},
        LayoutCase{"AlertPromptColour", Label::kAlertPrompt, "Sure? ", true, false,
                   "\x1b[97;101m  INPUT  \x1b[0m \x1b[97mSure? \x1b[0m"},
        LayoutCase{"AlertPromptPlain", Label::kAlertPrompt, "Sure? ", false, false,
                   "  INPUT   Sure? "}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(ConsoleStyleTest, LabelTable) {
  struct Row {
    Label label;
    std::string_view text;
    int label_fg, label_bg, message_fg;
    bool debug_only;
  };
  // The blanks inside texts such as " ERROR " are part of the label and count towards its width,
  // so that label is 7 wide and not 5. The numbers are the ones that appear in the escape
  // sequences: kInfo gives 30;46 for the label and 96 for the message.
  const std::vector<Row> rows = {
      {Label::kInfo, "INFO", 30, 46, 96, false},
      {Label::kSuccess, "SUCCESS", 30, 42, 32, false},
      {Label::kWarning, "WARNING", 30, 43, 33, false},
      {Label::kError, " ERROR ", 30, 101, 91, false},
      {Label::kDebug, " DEBUG ", 30, 100, 90, true},
      {Label::kHint, " HINT ", 93, 100, 93, false},
      {Label::kPrompt, " INPUT ", 97, 106, 97, false},
      {Label::kAlertPrompt, " INPUT ", 97, 101, 97, false},
  };
  for (const Row& row : rows) {
    const LabelStyle& style = StyleOf(row.label);
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(style.text, row.text);
    EXPECT_EQ(style.label_foreground, row.label_fg);
    EXPECT_EQ(style.label_background, row.label_bg);
    EXPECT_EQ(style.message_foreground, row.message_fg);
    EXPECT_EQ(style.debug_only, row.debug_only);
  }
}

struct ColourCase {
  const char* name;
  bool terminal;
  // The comparator std::less<> allows a lookup by string_view without building a std::string
  // first.
  std::map<std::string, std::string, std::less<>> env;
  bool expected;
};

class DecideColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(DecideColourTest, FollowsEnvironment) {
  const ColourCase& c = GetParam();
  EXPECT_EQ(DecideColour(c.terminal, FixedEnvironment(c.env)), c.expected);
}

// The rows fix an order of precedence. A non-empty NO_COLOR turns colour off, even against
// CLICOLOR_FORCE. Next, CLICOLOR_FORCE with a value other than 0 turns it on, even in a pipe or
// with TERM=dumb. Otherwise colour needs a terminal that is not dumb. The value 0 does not forbid
// colour: it leaves the decision to the terminal, so the same setting gives false in a pipe and
// true on a terminal.
INSTANTIATE_TEST_SUITE_P(
    Console, DecideColourTest,
    ::testing::Values(
        ColourCase{"TerminalNoVariables", true, {}, true},
        ColourCase{"PipeNoVariables", false, {}, false},
        ColourCase{"NoColorOnTerminal", true, {{"NO_COLOR", "1"}}, false},
        ColourCase{"EmptyNoColorIgnored", true, {{"NO_COLOR", ""}}, true},
        ColourCase{"NoColorBeatsForce", true, {{"NO_COLOR", "x"}, {"CLICOLOR_FORCE", "1"}}, false},
        ColourCase{"ForceIntoPipe", false, {{"CLICOLOR_FORCE", "1"}}, true},
        ColourCase{"ForceAnyValueIntoPipe", false, {{"CLICOLOR_FORCE", "yes"}}, true},
        ColourCase{"ForceZeroIntoPipe", false, {{"CLICOLOR_FORCE", "0"}}, false},
        ColourCase{"ForceZeroOnTerminal", true, {{"CLICOLOR_FORCE", "0"}}, true},
        ColourCase{"DumbTerminal", true, {{"TERM", "dumb"}}, false},
        ColourCase{"ForceBeatsDumb", false, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, true},
        ColourCase{"OtherTermOnTerminal", true, {{"TERM", "xterm-256color"}}, true},
        ColourCase{"OtherTermIntoPipe", false, {{"TERM", "xterm-256color"}}, false}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

TEST(DecideAnimationTest, OnlyTerminalsThatTakeEscapeSequences) {
  struct Case {
    const char* name;
    bool terminal;
    std::map<std::string, std::string, std::less<>> env;
    bool expected;
  };
  // NO_COLOR stops the animation as well, though it moves the cursor rather than colours text.
  // CLICOLOR_FORCE does not help here, unlike in DecideColour.
  const Case cases[] = {
      {"Terminal", true, {{"TERM", "xterm"}}, true},
      {"Pipe", false, {}, false},
      {"DumbTerminal", true, {{"TERM", "dumb"}}, false},
      {"NoColorOnTerminal", true, {{"NO_COLOR", "1"}}, false},
      // Forced colour still never moves the cursor in a pipe or a dumb terminal.
      {"ForcedColourIntoPipe", false, {{"CLICOLOR_FORCE", "1"}}, false},
      {"ForcedColourOnDumbTerminal", true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideAnimation(c.terminal, FixedEnvironment(c.env)), c.expected) << c.name;
  }
}

// A console over string streams.
class ConsoleTest : public ::testing::Test {
 protected:
  // The console writes to the fixture's streams, which are new for each test, so no output carries
  // over from one test to the next.
  Console MakeConsole(bool output_is_terminal, bool colour) {
    return Console(in_, out_, err_, false, output_is_terminal, colour);
  }

  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ConsoleTest, PrinterFunctionsJoinAndFormat) {
  Console console(in_, out_, err_, false, false, false);
  console.Info().Println("a", 1, "b");
  console.Info().Print("a", 1, "b");
  // Written straight to the stream to mark where the printer stopped: Print and Printf must not
  // add a line feed, so the bar follows their last character.
  out_ << '|';
  console.Warning().Printf("{}-{}", "x", 2);
  out_ << '|';
  console.Success().Printfln("{} of {}", 3, 4);
  // The arguments are joined before the layout is applied, so "here" lands on the second line and
  // that line is indented under the label.
  console.Hint().Println("several\nlines", "here");
  EXPECT_EQ(out_.str(),
            " INFO  a 1 b\n"
            " INFO  a1b|"
            " WARNING  x-2|"
            " SUCCESS  3 of 4\n"
            "  HINT   several\n"
            "         lines here\n");
  EXPECT_EQ(err_.str(), "");
}

// Empty arguments count too. "a", "", "b" has two separators and gives two blanks between a and b,
// and an empty first argument leaves one blank before x. Without arguments the label and the line
// feed remain.
TEST_F(ConsoleTest, PrintlnPutsBlankBetweenEveryArgument) {
  Console console = MakeConsole(false, false);
  console.Info().Println("", "x");
  console.Info().Println("a", "", "b");
  console.Info().Println();
  EXPECT_EQ(out_.str(), " INFO   x\n INFO  a  b\n INFO  \n");
}

TEST_F(ConsoleTest, PrinterUsesConsoleColour) {
  Console console = MakeConsole(false, true);
  console.Error().Println("bad", "thing");
  EXPECT_EQ(out_.str(), "\x1b[30;101m  ERROR  \x1b[0m \x1b[91mbad thing\x1b[0m\n");
}

TEST_F(ConsoleTest, DebugMessagesAppearOnlyAfterSwitchingDebugOn) {
  Console console = MakeConsole(false, false);
  EXPECT_FALSE(console.Debug());
  // This message is dropped, not held back: after debug is switched on only the later one appears.
  console.DebugPrinter().Println("hidden");
  EXPECT_EQ(out_.str(), "");
  console.SetDebug(true);
  console.DebugPrinter().Println("shown");
  EXPECT_EQ(out_.str(), "  DEBUG   shown\n");
}

TEST_F(ConsoleTest, WriteErrorGoesToErrorStream) {
  Console console = MakeConsole(false, false);
  console.WriteError("oops\n");
  console.Write("fine\n");
  EXPECT_EQ(err_.str(), "oops\n");
  EXPECT_EQ(out_.str(), "fine\n");
}

// A write while live text is shown takes three steps: return to the start of the row and erase it,
// print the message, draw the live text again. The message ends with a line feed, which puts the
// redrawn text on a row of its own.
TEST_F(ConsoleTest, LiveLineIsRedrawnBelowWritesOnTerminal) {
  Console console = MakeConsole(true, false);
  console.SetLiveLine("working");
  console.Info().Println("note");
  console.ClearLiveLine();
  console.Write("after\n");
  EXPECT_EQ(out_.str(),
            "\r\x1b[2Kworking"
            "\r\x1b[2K INFO  note\nworking"
            "\r\x1b[2K"
            "after\n");
}

TEST_F(ConsoleTest, LiveBlockIsClearedRowByRowAndRedrawnBelowWrites) {
  Console console = MakeConsole(true, false);
  // Two entries but three rows, because one of them contains a line feed. Clearing goes by rows:
  // erase the current one, then twice move up and erase. Counting entries would leave "one" on the
  // screen.
  console.SetLiveBlock({"one", "two\nthree"});
  console.Write("note\n");
  // A live line replaces the block, so all three rows are cleared first; ClearLiveBlock later
  // removes the single line just as well.
  console.SetLiveLine("single");
  console.Write("more\n");
  console.ClearLiveBlock();
  console.Write("after\n");
  EXPECT_EQ(out_.str(),
            "\r\x1b[2Kone\ntwo\nthree"
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2Knote\none\ntwo\nthree"
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2Ksingle"
            "\r\x1b[2Kmore\nsingle"
            "\r\x1b[2K"
            "after\n");
}

TEST_F(ConsoleTest, LiveBlockIsCutToTheTerminalAndFoundAgainAfterItNarrows) {
  testing::Pty pty;
  pty.Resize(10, 24);
  Console console = MakeConsole(true, true);
  // Only the size comes from the pseudo terminal; the text still goes to out_, where it can be
  // compared.
  console.SetTerminalFds(-1, pty.terminal());
  // The last column stays free; colour sequences stay whole.
  console.SetLiveBlock({"short", "0123456789abc", "\x1b[96m0123456789\x1b[0m", "東京東京東"});
  // With 10 columns 9 may be used. The fourth line stops after four characters of two columns
  // each, 8 in all, because a fifth would reach column 10.
  EXPECT_EQ(out_.str(), "\r\x1b[2Kshort\n012345678\n\x1b[96m012345678\x1b[0m\n東京東京");
  // Drops the first drawing so that the next comparison sees only the clearing.
  out_.str("");
  // At 4 columns the terminal shows the lines over 2, 3, 3 and 2 rows.
  pty.Resize(4, 24);
  console.ClearLiveBlock();
  std::string expected = "\r\x1b[2K";
  // The narrowed terminal holds 2 + 3 + 3 + 2 = 10 rows. The first is erased where the cursor
  // stands, so nine steps up remain. Clearing only the four lines that were drawn would leave six
  // rows behind.
  for (int row = 1; row < 10; ++row) expected += "\x1b[1A\x1b[2K";
  EXPECT_EQ(out_.str(), expected);
}

TEST_F(ConsoleTest, LiveBlockHigherThanTheScreenShowsTheLinesThatFit) {
  testing::Pty pty;
  pty.Resize(80, 3);
  Console console = MakeConsole(true, false);
  console.SetTerminalFds(-1, pty.terminal());
  // On a screen 3 rows high only the first two lines are drawn. Clearing must follow the rows
  // drawn, hence one step up and not three; more steps would erase output above the block.
  console.SetLiveBlock({"1", "2", "3", "4"});
  console.Write("note\n");
  console.ClearLiveBlock();
  EXPECT_EQ(out_.str(),
            "\r\x1b[2K1\n2"
            "\r\x1b[2K\x1b[1A\x1b[2Knote\n1\n2"
            "\r\x1b[2K\x1b[1A\x1b[2K");
}

// Setting and clearing the live line must write no bytes here, or escape sequences would end up in
// files and pipes.
TEST_F(ConsoleTest, LiveLineIsNotDrawnWithoutTerminal) {
  Console console = MakeConsole(false, false);
  console.SetLiveLine("working");
  console.Write("note\n");
  console.ClearLiveLine();
  EXPECT_EQ(out_.str(), "note\n");
}

}  // namespace
}  // namespace vyra::console
