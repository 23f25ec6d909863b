/*
 * Feeds hostile and ordinary strings to the text helpers and compares exact results, since a wrong
 * byte could steer a terminal, a URL or a git config. The helpers treat bad input differently:
 * some replace or escape it, while the address check refuses it outright.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace vyra {
namespace {

TEST(PeerText, ControlCharactersNeverReachTheTerminal) {
  EXPECT_EQ(PrintablePeerText("plain text"), "plain text");
  EXPECT_EQ(PrintablePeerText("two\nlines\twith tab"), "two\nlines\twith tab");
  // Each control byte becomes one question mark: ESC, BEL, ESC, carriage return and DEL give five.
  // The printable rest of the escape sequences stays, harmless without its ESC.
  EXPECT_EQ(PrintablePeerText("\x1b]0;title\x07\x1b[2J\r\x7f"), "?]0;title??[2J??");
  // The length is given because a plain literal would end at the NUL; three letters, the NUL and
  // four letters make 8.
  EXPECT_EQ(PrintablePeerText(std::string("nul\0byte", 8)), "nul?byte");
  EXPECT_EQ(PrintablePeerText("grüße"), "grüße");
}

// C1 controls are U+0080 to U+009F. A raw byte in that range is replaced, but the same byte inside
// a valid longer sequence stays: the euro sign is e2 82 ac and keeps its 82. The two-byte form c2
// 9b is one character and gives one question mark.
TEST(PrintablePeerText, ReplacesC1ControlsInEverySpelling) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\x9b"
       "2Jb",
       "a?2Jb"},           // raw CSI byte
      {"\x80\x9f", "??"},  // raw C1 bytes at both ends
      {"a\xc2\x9b"
       "2J",
       "a?2J"},                                                            // U+009B as UTF-8
      {"\xc2\x80\xc2\x9f", "??"},                                          // U+0080 and U+009F
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                                    // U+00A0 is printable
      {"\xe2\x82\xac \xf0\x9f\x99\x82", "\xe2\x82\xac \xf0\x9f\x99\x82"},  // euro, emoji
      {"\xe2\x9b", "\xe2?"},     // a cut sequence: its C1 byte goes
      {"\xc0\x9b", "\xc0?"},     // an overlong form is no sequence
      {"\xff\xfe", "\xff\xfe"},  // other stray bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(PrintablePeerText(c.in), c.out) << c.in;
}

// Works byte by byte with upper-case hex: a space is %20, never a plus, and the two bytes of an
// accented letter give two escapes.
TEST(PercentEncoded, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncoded("acme-pr-prod_1.2~x"), "acme-pr-prod_1.2~x");
  EXPECT_EQ(PercentEncoded("a b;$(touch x)\n&/?#%"),
            "a%20b%3B%24%28touch%20x%29%0A%26%2F%3F%23%25");
  EXPECT_EQ(PercentEncoded("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(PercentEncoded(""), "");
}

TEST(EmailAddress, OnlyPlainAddressesPass) {
  // The part after the @ needs no dot, so a single letter is enough.
  for (const char* email : {"builder@acme.example", "a.b+c@x", "x@y.z-q"}) {
    EXPECT_TRUE(IsPlainEmailAddress(email)) << email;
  }
  // Both sides of exactly one @ must be non-empty. The entry with line breaks would open a section
  // of its own if it were written raw into a git config.
  for (const char* email : {"", "@acme.example", "builder@", "no-at", "a@b@c",
                            "x@y\"]\n[core]\n\tsshCommand = touch PWNED", "a b@c", "a\\b@c",
                            "a/b@c", "a@b\x1b", "a@b\t", "\"a\"@b"}) {
    EXPECT_FALSE(IsPlainEmailAddress(email)) << email;
  }
}

TEST(GitQuoting, ValuesAndSubsectionsAreWrittenTheWayGitWritesThem) {
  EXPECT_EQ(GitSubsectionQuoted("ssh://a@b:2022"), "ssh://a@b:2022");
  // In a subsection name the quote and the backslash get a backslash, and the line break is
  // dropped; in a value the break is written as a backslash and an n.
  EXPECT_EQ(GitSubsectionQuoted("a\"]\n[core]\\"), "a\\\"][core]\\\\");
  EXPECT_EQ(GitConfigValue("builder@acme.example"), "builder@acme.example");
  EXPECT_EQ(GitConfigValue("x\ny"), "x\\ny");
  EXPECT_EQ(GitConfigValue("a\"b\\c"), "a\\\"b\\\\c");
  // Unquoted, git would read the semicolon as the start of a comment and trim the outer blanks of
  // the next value, so the whole value goes in quotes.
  EXPECT_EQ(GitConfigValue("semi;colon"), "\"semi;colon\"");
  EXPECT_EQ(GitConfigValue(" padded "), "\" padded \"");
}

TEST(SplitText, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(SplitText("organisations/acme/products/pr", '/'),
            (Pieces{"organisations", "acme", "products", "pr"}));
  EXPECT_EQ(SplitText("a..b", '.'), (Pieces{"a", "", "b"}));
  EXPECT_EQ(SplitText(".a.", '.'), (Pieces{"", "a", ""}));
  // n separators give n + 1 pieces, so empty text gives one empty piece, not an empty list.
  EXPECT_EQ(SplitText("", '.'), (Pieces{""}));
}

}  // namespace
}  // namespace vyra
