#include "auth/jwt.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyra {
namespace {

std::string Token(std::string_view payload) {
  return EncodeBase64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + EncodeBase64Url(payload) +
         ".c2lnbmF0dXJl";
}

TEST(JwtTest, DecodeBase64Url) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8", "hello"},
      {"aGVsbG8=", "hello"},
      {"aGVsbA", "hell"},
      {"aGVsbA==", "hell"},
      {"aGVs", "hel"},
      {"-_8", "\xfb\xff"},
      {"Pz4-fn4", "?>>~~"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeBase64Url(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, c.expected) << c.text;
  }
}

TEST(JwtTest, DecodeBase64UrlRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t length = 0; length <= 6; ++length) {
    for (std::size_t start = 0; start + length <= all.size(); start += 37) {
      const std::string bytes = all.substr(start, length);
      auto decoded = DecodeBase64Url(EncodeBase64Url(bytes));
      ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
      EXPECT_EQ(*decoded, bytes);
    }
  }
}

TEST(JwtTest, EncodeBase64PadsAndUsesTheStandardDigits) {
  // RFC 4648 section 10, and the two digits where the alphabets differ.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(EncodeBase64(bytes), text) << text;
}

TEST(JwtTest, DecodeBase64UrlRejectsInvalidText) {
  for (std::string_view text :
       {"aGV$bG8", "aGVsbG8 ", "a", "aGVsb", "aG=sbG8", "Pz4+fn4", "Pz4/fn4", "aGVsbG8\n"}) {
    auto decoded = DecodeBase64Url(text);
    EXPECT_FALSE(decoded.ok()) << text;
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().Text().rfind("illegal base64 data at input byte ", 0), 0U)
          << decoded.error().Text();
    }
  }
}

TEST(JwtTest, DecodeJwtClaims) {
  auto claims = DecodeJwtClaims(Token(R"({"email":"a@b.c","exp":123})"));
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ(claims->at("email"), "a@b.c");
  EXPECT_EQ(claims->at("exp"), 123);
  EXPECT_EQ(claims->size(), 2U);

  // A payload whose encoding uses the URL-safe digits.
  const std::string payload = R"({"email":"a@b.c","name":"??>>~~"})";
  ASSERT_NE(EncodeBase64Url(payload).find_first_of("-_"), std::string::npos);
  claims = DecodeJwtClaims(Token(payload));
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ(claims->at("name"), "?\?>>~~");
}

TEST(JwtTest, DecodeJwtClaimsErrors) {
  struct Case {
    std::string token;
    std::string error;  // the whole text, or empty when only failure matters
  };
  const std::string payload = EncodeBase64Url(R"({"email":"a@b.c"})");
  const Case cases[] = {
      {"", "token contains an invalid number of segments"},
      {"a." + payload, "token contains an invalid number of segments"},
      {"a." + payload + ".c.d", "token contains an invalid number of segments"},
      {Token("[1,2]"), ""},
      {Token("\"text\""), ""},
      {Token("not json"), ""},
      {Token(R"({"email":)"), ""},
      {"a.$$$.c", ""},
  };
  for (const Case& c : cases) {
    auto claims = DecodeJwtClaims(c.token);
    ASSERT_FALSE(claims.ok()) << c.token;
    if (!c.error.empty()) EXPECT_EQ(claims.error().Text(), c.error) << c.token;
  }
}

}  // namespace
}  // namespace vyra
