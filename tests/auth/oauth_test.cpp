/*
 * Exercises the sign-in helpers without a network or browser: reading claims from ID tokens,
 * deriving PKCE values, building sign-in URLs, parsing what comes back, and adding a rewrite block
 * to a git configuration. The tests share no state. Those for tokens and pasted text walk a table
 * of labelled cases, and SCOPED_TRACE puts the label in a failure message. Inputs such as the
 * clock, the home directory and the expected state are passed in, which keeps results repeatable.
 */
#include "auth/oauth.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/base64.h"

namespace vyra::auth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Joins an encoded header, the encoded claims and a literal "sig" with dots. The last segment is
// no real signature, so cases that succeed with such a token show that the claims are read without
// verifying it.
std::string Token(const std::string& claims_json) {
  return EncodeBase64Url(R"({"alg":"RS256"})") + "." + EncodeBase64Url(claims_json) + ".sig";
}

TEST(LoginStateTest, ExpiryIsComparedInWholeSeconds) {
  // The extra 700 ms make the rounding visible. With an exp of 1700000000, comparing at full
  // precision would call the token expired at 1700000000.7, while comparing whole seconds keeps it
  // current until the next second begins.
  const system_clock::time_point now =
      system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(700);
  struct Case {
    const char* label;
    std::string token;
    bool has_logged_in;
    bool current;
    bool problem;
  };
  // "<nil>" must count as no login, just like an empty string. A missing exp or one held as text
  // makes the token not current but reports no problem; a problem is expected only for text that
  // cannot be read as a token.
  const Case cases[] = {
      {"empty", "", false, false, false},
      {"stored as absent", "<nil>", false, false, false},
      {"expires this second", Token(R"({"exp":1700000000})"), true, true, false},
      {"expired a second ago", Token(R"({"exp":1699999999})"), true, false, false},
      {"fractional exp is truncated", Token(R"({"exp":1700000000.9})"), true, true, false},
      {"no exp", Token(R"({"email":"a@b.c"})"), true, false, false},
      {"exp as text", Token(R"({"exp":"1800000000"})"), true, false, false},
      {"not a token", "garbage", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(HasLoggedIn(c.token), c.has_logged_in);
    LoginState state = CheckLoggedIn(c.token, now);
    EXPECT_EQ(state.current, c.current);
    EXPECT_EQ(state.problem.has_value(), c.problem);
  }
}

TEST(AudienceTest, ReadsTheAudClaim) {
  struct Case {
    const char* label;
    std::string token;
    std::vector<std::string> want;
    std::string want_error;
  };
  // Shared by a bare number and by an array with one bad element. In the array case the valid "a"
  // is not returned: a single element that isn't text fails the whole claim.
  const std::string not_text = "id_token claim \"aud\" is neither a string nor an array of strings";
  const Case cases[] = {
      {"audience", Token(R"({"aud":"client-1.apps"})"), {"client-1.apps"}, ""},
      {"one-element array", Token(R"({"aud":["client-1.apps"]})"), {"client-1.apps"}, ""},
      {"several audiences", Token(R"({"aud":["a","b"]})"), {"a", "b"}, ""},
      {"empty array", Token(R"({"aud":[]})"), {}, ""},
      {"no audience", Token(R"({"email":"x"})"), {}, ""},
      {"null audience", Token(R"({"aud":null})"), {}, ""},
      {"two parts", "a.b", {}, "invalid id_token"},
      {"four parts", "a.b.c.d", {}, "invalid id_token"},
      {"audience not text", Token(R"({"aud":42})"), {}, not_text},
      {"array holding an object", Token(R"({"aud":["a",{}]})"), {}, not_text},
      {"claims an array", Token(R"([1])"), {}, "id_token claims are not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::vector<std::string>> audiences = GetAudiencesFromIdToken(c.token);
    // An empty want_error marks a case that must succeed, so an absent, null or empty aud is
    // expected to give an empty list and not an error.
    if (c.want_error.empty()) {
      ASSERT_TRUE(audiences) << audiences.error().Text();
      EXPECT_EQ(*audiences, c.want);
    } else {
      ASSERT_FALSE(audiences);
      EXPECT_EQ(audiences.error().Text(), c.want_error);
    }
  }
  // Both tokens have the required three segments, so they get past the count check and fail later,
  // the first at base64 decoding and the second at JSON parsing. Only the failure is checked, not
  // its text.
  EXPECT_FALSE(GetAudiencesFromIdToken("a.!!!.c"));
  EXPECT_FALSE(GetAudiencesFromIdToken("a." + EncodeBase64Url("not json") + ".c"));
}

TEST(PkceTest, ChallengeIsTheS256OfTheVerifier) {
  // Worked out independently: base64url(sha256(verifier)) without padding.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mJ92IgYoZsX8FdP3lmEEnFVd3rhWeI"),
            "hKSL0DK62vBcT1eGOGStHW4wz0Asjbt232MB5cauHcM");
  Pkce first = NewPkce();
  Pkce second = NewPkce();
  // 43 characters is the shortest verifier that RFC 7636 permits, and is what 32 bytes take in
  // unpadded base64url.
  EXPECT_EQ(first.verifier.size(), 43u);
  EXPECT_NE(first.verifier, second.verifier);
  EXPECT_EQ(first.challenge, PkceChallenge(first.verifier));
  EXPECT_NE(NewState(), NewState());
}

TEST(SignInUrlTest, PublishedQueryThenStateAndChallenge) {
  // The whole string is compared, so parameter order and escaping are both fixed: the space in
  // scope becomes %20, while colons and slashes stay as they are. The two builders order
  // client_id, redirect_uri and scope differently.
  EXPECT_EQ(BrowserSignInUrl("https://accounts.example", "id-1", LoopbackRedirectUri(), "st", "ch"),
            "https://accounts.example/o/oauth2/auth/oauthchooseaccount?response_type=code&"
            "scope=openid%20https://www.googleapis.com/auth/userinfo.email&"
            "redirect_uri=http://localhost:8085&client_id=id-1&flowName=GeneralOAuthFlow&"
            "state=st&code_challenge=ch&code_challenge_method=S256");
  EXPECT_EQ(NoBrowserSignInUrl("https://accounts.example", "id-2",
                               "https://cli.example/authcode.html", "st", "ch"),
            "https://accounts.example/o/oauth2/auth/oauthchooseaccount?response_type=code&"
            "client_id=id-2&redirect_uri=https://cli.example/authcode.html&"
            "scope=openid%20https://www.googleapis.com/auth/userinfo.email&"
            "access_type=offline&prompt=consent&state=st&code_challenge=ch&"
            "code_challenge_method=S256");
}

TEST(CallbackTest, ReadsCodeStateAndError) {
  // Escapes are decoded, so %2B gives "+" and %2F gives "/". When code is repeated the first value
  // wins, and the unknown scope parameter is ignored.
  Callback callback = ParseCallback("/?state=a%2Bb&code=4%2F0Ab-x&code=second&scope=email");
  EXPECT_EQ(callback.code, "4/0Ab-x");
  EXPECT_EQ(callback.state, "a+b");
  EXPECT_TRUE(callback.has_state);
  EXPECT_EQ(callback.error, "");
  Callback refused = ParseCallback("/?error=access_denied&state=s");
  EXPECT_EQ(refused.error, "access_denied");
  // has_state tells an absent state from an empty one, which the state string alone could not do.
  EXPECT_FALSE(ParseCallback("/favicon.ico").has_state);
  // A malformed escape is kept literally and does not make parsing fail.
  EXPECT_EQ(ParseCallback("/?code=%zz").code, "%zz");
}

TEST(CallbackTest, PastedTextIsACodeOrTheWholeAddress) {
  struct Case {
    const char* label;
    std::string pasted;
    std::string want;
    std::string want_error;
  };
  // Each case is checked against the expected state "s1". A state that is present must match, but
  // an address without one is accepted, as is a bare code, whose trailing space is trimmed. An
  // error parameter is reported as a refusal even when the state matches.
  const Case cases[] = {
      {"bare code", "4/0Ab-x ", "4/0Ab-x", ""},
      {"address with the right state", "https://cli.example/authcode.html?code=c1&state=s1", "c1",
       ""},
      {"address without state", "https://cli.example/authcode.html?code=c2", "c2", ""},
      {"address of another sign-in", "https://cli.example/authcode.html?code=c3&state=other", "",
       "the pasted address belongs to another sign-in; please start again"},
      {"refused", "https://cli.example/authcode.html?error=access_denied&state=s1", "",
       "sign-in was refused: access_denied"},
      {"address without code", "https://cli.example/authcode.html?state=s1", "", "empty token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::string> code = CodeFromPastedText(c.pasted, "s1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(code) << code.error().Text();
      EXPECT_EQ(*code, c.want);
    } else {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().Text(), c.want_error);
    }
  }
}

TEST(GitConfigTest, BlockIsAppendedOncePerAddress) {
  testing::TempDir home;
  const std::string block =
      "[url \"ssh://ann@acme.example@source.example:2022\"]\n\tinsteadOf = https://source.example";
  EXPECT_EQ(GitConfigBlock("ann@acme.example", "source.example"), block);

  // The result converts to true on failure, so ASSERT_FALSE here means the update succeeded.
  ASSERT_FALSE(UpdateGitConfig(home.path(), "ann@acme.example", "source.example"));
  const std::string path = home.path() + "/.gitconfig";
  EXPECT_EQ(testing::ReadFile(path), "\n" + block);
  EXPECT_EQ(testing::FileMode(path), 0644u);

  // Repeating the same update must leave the file unchanged, so running sign-in again does not
  // pile up duplicate blocks.
  ASSERT_FALSE(UpdateGitConfig(home.path(), "ann@acme.example", "source.example"));
  EXPECT_EQ(testing::ReadFile(path), "\n" + block);

  // The user is part of the block's text, so another user on the same host gets a second block
  // after the first, which stays in place.
  ASSERT_FALSE(UpdateGitConfig(home.path(), "bob@acme.example", "source.example"));
  EXPECT_EQ(testing::ReadFile(path),
            "\n" + block + "\n" + GitConfigBlock("bob@acme.example", "source.example"));

  // What the user had is kept.
  testing::TempDir other;
  testing::WriteFile(other.path() + "/.gitconfig", "[user]\n\tname = Ann\n");
  ASSERT_FALSE(UpdateGitConfig(other.path(), "ann@acme.example", "source.example"));
  // The newline written before the block follows the one already ending the file, which leaves a
  // blank line between them.
  EXPECT_EQ(testing::ReadFile(other.path() + "/.gitconfig"), "[user]\n\tname = Ann\n\n" + block);

  // A missing home directory is reported as an error.
  EXPECT_TRUE(UpdateGitConfig(home.path() + "/missing", "ann@acme.example", "source.example"));
}

}  // namespace
}  // namespace vyra::auth
