/*
 * Pins down how many terminal columns a UTF-8 string takes, and how text is cut or padded by that
 * measure. Escape sequences and control characters take no column, and bytes that form no valid
 * character count one each. Each table row stands alone, so rows can be added without touching the
 * others.
 */
#include "console/text_width.h"

#include <gtest/gtest.h>

#include <string>

namespace vyra::console {
namespace {

TEST(TextWidthTest, DisplayWidthCountsTerminalColumns) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  // The joiner literal is split in two because a hex escape runs on over every hex digit, and the
  // "b" would be read as part of it.
  const Case cases[] = {
      {"Ascii", "abc", 3},
      {"Empty", "", 0},
      {"TwoByteCharacters", "Zürich", 6},
      {"LineDrawing", "┌─┐", 3},
      {"CjkIsWide", "東京", 4},
      {"HangulIsWide", "한국", 4},
      {"FullWidthLetters", "ＡＢ", 4},
      {"EmojiIsWide", "🚀", 2},
      {"EmojiWithVariationSelector", "🏗️", 2},
      {"CombiningMarkTakesNoColumn", "e\xcc\x81", 1},
      {"ZeroWidthJoiner",
       "a\xe2\x80\x8d"
       "b",
       2},
      {"ColourSequencesTakeNone", "\x1b[30;46m INFO \x1b[0m", 6},
      {"CursorSequencesTakeNone", "\r\x1b[2K\x1b[1Ax", 1},
      {"TitleSequenceTakesNone", "\x1b]0;title\ax", 1},
      {"ControlCharactersTakeNone", "a\tb\n", 2},
      {"InvalidBytesCountOneEach", "\xff\xfe", 2},
      {"TruncatedSequenceCountsItsBytes", "\xe6\x9d", 2},
      {"OverlongFormIsNotACharacter", "\xc0\xaf", 2},
      {"SurrogateIsNotACharacter", "\xed\xa0\x80", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.name;
  }
}

TEST(TextWidthTest, TruncateKeepsWholeCharactersAndEverySequence) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t columns;
    std::string expected;
  };
  // "a東京" cut to 2 gives "a", since 東 would end in column 3. Sequences after the cut survive, so a
  // colour reset still takes effect.
  const Case cases[] = {
      {"FitsAlready", "abc", 3, "abc"},
      {"Cut", "abcdef", 4, "abcd"},
      {"Zero", "abc", 0, ""},
      {"MultiByteKeptWhole", "Zürich", 2, "Zü"},
      {"WideCharacterThatWouldOverflowGoes", "a東京", 2, "a"},
      {"WideCharacterThatFits", "a東京", 3, "a東"},
      {"ColourResetKeptAfterTheCut", "\x1b[96mhello\x1b[0m", 2, "\x1b[96mhe\x1b[0m"},
      {"SequencesBetweenCutCharactersKept", "ab\x1b[1mcd\x1b[0m", 1, "a\x1b[1m\x1b[0m"},
      {"CombiningMarkStaysWithItsLetter", "e\xcc\x81x", 1, "e\xcc\x81"},
      {"CombiningMarkOfACutLetterGoes", "xe\xcc\x81", 1, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncateToWidth(c.text, c.columns), c.expected) << c.name;
  }
}

TEST(TextWidthTest, PadCountsColumnsNotBytes) {
  EXPECT_EQ(PadToWidth("東", 4), "東  ");
  EXPECT_EQ(PadToWidth("ü", 3), "ü  ");
  EXPECT_EQ(PadToWidth("long", 2), "long");
}

}  // namespace
}  // namespace vyra::console
