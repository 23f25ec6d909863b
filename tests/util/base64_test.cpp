#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyra {
namespace {

TEST(Base64Test, StandardTextDecodesWithItsPaddingOnly) {
  // Every length of a tail group, and bytes that need both last digits.
  for (const std::string bytes : {std::string("\xfb\xff"), std::string("a"), std::string("ab"),
                                  std::string("abc"), std::string("\x00\xfb\xef\xbf", 4)}) {
    auto decoded = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(decoded.ok()) << EncodeBase64(bytes);
    EXPECT_EQ(*decoded, bytes);
  }
  const std::vector<std::string> refused = {
      "",       // nothing
      "YWI",    // padding left off
      "YQ===",  // a length no encoder makes
      "Y===",   // three padding characters
      "-_8=",   // the URL alphabet
      "YW=i",   // padding inside
      "YW I",   // white space
  };
  for (const auto& text : refused) EXPECT_FALSE(DecodeBase64(text).ok()) << text;
}

}  // namespace
}  // namespace vyra
