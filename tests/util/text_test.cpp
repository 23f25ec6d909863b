#include "util/text.h"

#include <gtest/gtest.h>

namespace vyra {
namespace {

TEST(PeerText, ControlCharactersNeverReachTheTerminal) {
  EXPECT_EQ(PrintablePeerText("plain text"), "plain text");
  EXPECT_EQ(PrintablePeerText("two\nlines\twith tab"), "two\nlines\twith tab");
  EXPECT_EQ(PrintablePeerText("\x1b]0;title\x07\x1b[2J\r\x7f"), "?]0;title??[2J??");
  EXPECT_EQ(PrintablePeerText(std::string("nul\0byte", 8)), "nul?byte");
  EXPECT_EQ(PrintablePeerText("grüße"), "grüße");
}

TEST(EmailAddress, OnlyPlainAddressesPass) {
  for (const char* email : {"builder@acme.example", "a.b+c@x", "x@y.z-q"}) {
    EXPECT_TRUE(IsPlainEmailAddress(email)) << email;
  }
  for (const char* email : {"", "@acme.example", "builder@", "no-at", "a@b@c",
                            "x@y\"]\n[core]\n\tsshCommand = touch PWNED", "a b@c", "a\\b@c",
                            "a/b@c", "a@b\x1b", "a@b\t", "\"a\"@b"}) {
    EXPECT_FALSE(IsPlainEmailAddress(email)) << email;
  }
}

TEST(GitQuoting, ValuesAndSubsectionsAreWrittenTheWayGitWritesThem) {
  EXPECT_EQ(GitSubsectionQuoted("ssh://a@b:2022"), "ssh://a@b:2022");
  EXPECT_EQ(GitSubsectionQuoted("a\"]\n[core]\\"), "a\\\"][core]\\\\");
  EXPECT_EQ(GitConfigValue("builder@acme.example"), "builder@acme.example");
  EXPECT_EQ(GitConfigValue("x\ny"), "x\\ny");
  EXPECT_EQ(GitConfigValue("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(GitConfigValue("semi;colon"), "\"semi;colon\"");
  EXPECT_EQ(GitConfigValue(" padded "), "\" padded \"");
}

TEST(SplitText, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(SplitText("organisations/acme/products/pr", '/'),
            (Pieces{"organisations", "acme", "products", "pr"}));
  EXPECT_EQ(SplitText("a..b", '.'), (Pieces{"a", "", "b"}));
  EXPECT_EQ(SplitText(".a.", '.'), (Pieces{"", "a", ""}));
  EXPECT_EQ(SplitText("", '.'), (Pieces{""}));
}

}  // namespace
}  // namespace vyra
