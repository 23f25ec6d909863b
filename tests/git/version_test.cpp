/*
 * Exercises a three-part version number from text to value and back, including the exact error
 * texts. ValidateVersion supplies the object that Bump then changes in place and String prints,
 * while ParseVersionArgs turns a user's word into a bump type.
 */
#include "git/version.h"

#include <gtest/gtest.h>

namespace vyra::git {
namespace {

TEST(ValidateVersion, ReadsThreePlainNumbers) {
  auto version = ValidateVersion("1.2.3");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->major, 1);
  EXPECT_EQ(version->minor, 2);
  EXPECT_EQ(version->patch, 3);
  EXPECT_EQ(version->String(), "1.2.3");
}

TEST(ValidateVersion, RefusesTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The number is read from a whole dot-separated part, so "1.2.3-rc1" fails on "3-rc1". The
  // twenty-digit value does not fit in 64 bits.
  const Case cases[] = {
      {"1.2", "version not in the correct format"},
      {"01.2.3", "version not in the correct format"},
      {"1.2.3.4", "version not in the correct format"},
      {"", "version not in the correct format"},
      {"1.2.3-", "version not in the correct format"},
      // These pass the pattern but not the reading of the numbers.
      {"v1.2.3", "strconv.ParseInt: parsing \"v1\": invalid syntax"},
      {"1.2.3-rc1", "strconv.ParseInt: parsing \"3-rc1\": invalid syntax"},
      {"1.2.3+build7", "strconv.ParseInt: parsing \"3+build7\": invalid syntax"},
      {"99999999999999999999.0.0",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto version = ValidateVersion(c.text);
    ASSERT_FALSE(version.ok()) << c.text;
    EXPECT_EQ(version.error().Text(), c.error) << c.text;
  }
}

TEST(ValidVersion, Bump) {
  struct Case {
    const char* from;
    const char* type;
    const char* to;
  };
  // Parts count as numbers, so 9 goes to 10, and a minor bump resets the patch to 0.
  const Case cases[] = {
      {"0.0.0", "patch", "0.0.1"},
      {"1.9.9", "patch", "1.9.10"},
      {"1.9.9", "minor", "1.10.0"},
  };
  for (const auto& c : cases) {
    auto version = ValidateVersion(c.from);
    ASSERT_TRUE(version.ok());
    // The returned Error tests false on success.
    EXPECT_FALSE(version->Bump(c.type));
    EXPECT_EQ(version->String(), c.to) << c.from << " " << c.type;
  }

  auto version = ValidateVersion("1.2.3");
  // A refused type must leave the version untouched.
  Error error = version->Bump("major");
  EXPECT_EQ(error.Text(), "version type major not supported");
  EXPECT_EQ(version->String(), "1.2.3");
}

// The match is case-sensitive, and everything else tried here falls back to "patch".
TEST(ParseVersionArgs, OnlyMinorIsMinor) {
  EXPECT_EQ(ParseVersionArgs("minor"), "minor");
  EXPECT_EQ(ParseVersionArgs("major"), "patch");
  EXPECT_EQ(ParseVersionArgs(""), "patch");
  EXPECT_EQ(ParseVersionArgs("Minor"), "patch");
}

}  // namespace
}  // namespace vyra::git
