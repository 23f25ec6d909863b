/*
 * Compares whole rendered strings, so one stray space, line feed or escape sequence is enough to
 * fail a case. Most tests walk a table of inputs and expected texts through a single assertion,
 * which is why the case name is printed on a mismatch. The tests share no state and can run in any
 * order. The terminal width check alone depends on where standard output goes.
 */
#include "console/text_blocks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyra::console {
namespace {

// Appends piece as a string because a border sign such as "─" takes several bytes, which the fill
// constructor of std::string cannot repeat. A count of zero gives an empty string.
std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(TextBlocksTest, SectionHeadings) {
  struct Case {
    const char* name;
    std::string text;
    int level;
    bool colour;
    std::string expected;
  };
  // Bold covers the heading text alone; the rule below stays plain. "Start 👷" is five letters, a
  // blank and a two-column emoji, hence eight signs.
  const Case cases[] = {
      {"LevelOne", "Welcome", 1, false, "\nWelcome\n=======\n"},
      {"LevelTwo", "1. Sign in", 2, false, "\n1. Sign in\n----------\n"},
      {"LevelOneBold", "Welcome", 1, true, "\n\x1b[1mWelcome\x1b[0m\n=======\n"},
      {"LevelTwoBold", "Next", 2, true, "\n\x1b[1mNext\x1b[0m\n----\n"},
      // The rule is as wide as the heading shows, emoji included.
      {"RuleFollowsColumns", "Start 👷", 1, false, "\nStart 👷\n========\n"},
      {"AccentedLetters", "Übersicht", 2, false, "\nÜbersicht\n---------\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SectionHeading(c.text, c.level, c.colour), c.expected) << c.name;
  }
}

TEST(TextBlocksTest, Paragraphs) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // At width 9, "one two" takes 7 columns and " three" would make 13, so the line breaks; "three
  // four" is 10, one too many, and breaks again. In "東京 東京" the columns are 4 + 1 + 4, an exact
  // fit.
  const Case cases[] = {
      {"Empty", "", 80, "\n"},
      {"Short", "short text", 80, "short text\n"},
      {"TrailingBlankKeptWhenItFits", "ends in a space. ", 80, "ends in a space. \n"},
      {"WrappedBetweenWords", "one two three four", 9, "one two\nthree\nfour\n"},
      {"ExactFit", "one two", 7, "one two\n"},
      {"LineBreaksKept", "a\nb", 80, "a\nb\n"},
      {"FinalLineFeedEndsTheLastLine", "a\n", 80, "a\n"},
      {"TwoLineBreaksLeaveAnEmptyLine", "a\n\n", 80, "a\n\n"},
      {"EachLineWrappedOnItsOwn", "aa bb\ncc dd ee", 5, "aa bb\ncc dd\nee\n"},
      {"LongWordStaysWhole", "averyverylongword short", 5, "averyverylongword\nshort\n"},
      {"BlankAtTheBreakGoes", "a  b c", 3, "a\nb c\n"},
      {"WidthCountsColumns", "東京 東京 東京", 9, "東京 東京\n東京\n"},
      {"NoWidthNoWrapping", "one two three", 0, "one two three\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Paragraph(c.text, c.width), c.expected) << c.name;
  }
}

TEST(TextBlocksTest, CentredText) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // The left side gets half of the free columns, rounded down: "abc" in 8 leaves 5, so 2 blanks go
  // in front. No blanks are added after the text.
  const Case cases[] = {
      {"OneLine", "abc", 9, "   abc\n"},
      {"OddRemainderGoesRight", "abc", 8, "  abc\n"},
      {"EachLineOnItsOwn", "ab\nabcd", 8, "   ab\n  abcd\n"},
      {"FinalLineFeedEndsTheLastLine", "ab\n", 6, "  ab\n"},
      {"TooWideStaysLeft", "toolong", 3, "toolong\n"},
      {"ColourTakesNoColumns", "\x1b[1mhi\x1b[0m", 6, "  \x1b[1mhi\x1b[0m\n"},
      {"WideCharacters", "東京", 8, "  東京\n"},
      {"Empty", "", 10, "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CentredText(c.text, c.width), c.expected) << c.name;
  }
}

TEST(TextBlocksTest, BoxedHeaders) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::size_t margin;
    bool colour;
    std::string expected;
  };
  // The width includes both borders. "Hi" in 10 leaves 8 inside and 6 beside the text, so the
  // margin of 30 shrinks to 3 a side.
  const Case cases[] = {
      {"MarginsOnBothSides", "Vyra Build CLI", 80, 30, false,
       "┌" + Repeat("─", 74) + "┐\n│" + Repeat(" ", 30) + "Vyra Build CLI" + Repeat(" ", 30) +
           "│\n└" + Repeat("─", 74) + "┘\n"},
      {"MarginsShrinkToFitTheWidth", "Hi", 10, 30, false, "┌────────┐\n│   Hi   │\n└────────┘\n"},
      {"OddRemainderGoesRight", "abc", 8, 5, false, "┌──────┐\n│ abc  │\n└──────┘\n"},
      {"TextWiderThanTheWidthShowsWhole", "Hello", 4, 1, false, "┌─────┐\n│Hello│\n└─────┘\n"},
      {"NoMargin", "Hi", 80, 0, false, "┌──┐\n│Hi│\n└──┘\n"},
      {"OnTheBackground", "Hi", 8, 1, true,
       "\x1b[97;104m┌────┐\x1b[0m\n\x1b[97;104m│ Hi │\x1b[0m\n\x1b[97;104m└────┘\x1b[0m\n"},
      {"SeveralLinesCentredInside", "a\nbcd", 80, 1, false, "┌─────┐\n│  a  │\n│ bcd │\n└─────┘\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoxedHeader(c.text, c.width, c.margin, 104, c.colour), c.expected) << c.name;
  }
}

TEST(TextBlocksTest, BoxedHeaderCentresAsAWhole) {
  // The walkthrough centres the box over the terminal: every line moves alike.
  EXPECT_EQ(CentredText(BoxedHeader("Hi", 80, 1, 104, false), 10),
            "  ┌────┐\n  │ Hi │\n  └────┘\n");
}

TEST(TextBlocksTest, BulletLists) {
  EXPECT_EQ(BulletList({"one", "two"}), "• one\n• two\n");
  // Continuation lines are indented by two columns, as wide as the bullet and its blank.
  EXPECT_EQ(BulletList({"first\nsecond", "next"}), "• first\n  second\n• next\n");
  EXPECT_EQ(BulletList({}), "");
}

TEST(TextBlocksTest, TerminalWidthWithoutTerminalIs80) {
  if (isatty(STDOUT_FILENO) == 1) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_EQ(TerminalWidth(), 80U);
}

}  // namespace
}  // namespace vyra::console
