/*
 * Exercises token renewal, code exchange, identity-token checks and both ways of signing in
 * without leaving the machine. A loopback server plays the token endpoint, a thread plays the
 * browser, and the config lives in a temporary home folder. A typical test stores tokens or sets
 * the endpoint's answer, builds an Auth from adjusted settings, calls it, and then compares the
 * recorded requests, the stored tokens and the console text. Answers are produced while the code
 * under test waits for them, so the endpoint guards its state with a mutex, and tests join their
 * own threads before reading what those wrote.
 */
#include "auth/auth.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "auth/listener.h"
#include "auth/oauth.h"
#include "http/server.h"
#include "settings/config.h"
#include "support/loopback_socket.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace vyra::auth {
namespace {

// The space, slash and plus in this secret are there to show whether it is form-encoded before
// use; the second client lets a test tell which of the two was chosen.
const OAuthClient kLoopback = {"loopback-id.apps.example", "loopback secret/+"};
const OAuthClient kCodePage = {"codepage-id.apps.example", "codepage-secret"};

// Builds header, claims and signature joined by dots, the first two in URL-safe Base64. The
// signature is just the text "sig", since these tests are concerned with the claims alone.
std::string Token(const std::string& claims_json) {
  return EncodeBase64Url(R"({"alg":"RS256"})") + "." + EncodeBase64Url(claims_json) + ".sig";
}

constexpr char kIssuer[] = "https://issuer.example";

// The issuer is spelled out inside the JSON and must stay equal to kIssuer, or renewals and
// sign-ins fail the issuer check. The expiry lies in the year 2100, so the token is current under
// the system clock.
std::string IdToken(const std::string& audience, const std::string& email = "ada@acme.example") {
  return Token(R"({"iss":"https://issuer.example","aud":")" + audience + R"(","email":")" + email +
               R"(","exp":4102444800})");
}

// A body that cannot be parsed gives an empty map, and emplace keeps the first value of a repeated
// name. Tests read with form["name"], which yields an empty string for a missing field, so absence
// has to be checked with count.
std::map<std::string, std::string> FormOf(const std::string& body) {
  std::map<std::string, std::string> form;
  auto pairs = http::ParseQuery(body);
  if (pairs) {
    for (auto& [name, value] : *pairs) form.emplace(name, value);
  }
  return form;
}

// A token endpoint on loopback that records what it was sent and answers
// with whatever the test set.
class TokenEndpoint {
 public:
  // The handler records each request before answering, so refused requests are counted too. Until
  // a test sets an answer, everything gets a 404.
  TokenEndpoint() {
    auto server = http::Server::Start({}, [this](const http::ServerRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      // The answer function runs while mutex_ is held. It must not call Answer or Requests on the
      // same endpoint, because std::mutex is not recursive and the call would block for good.
      if (answer_) return answer_(request);
      return http::ServerResponse{404, {}, ""};
    });
    EXPECT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  void Answer(std::function<http::ServerResponse(const http::ServerRequest&)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  void AnswerJson(int status, const std::string& json) {
    Answer([status, json](const http::ServerRequest&) {
      return http::ServerResponse{status, {{"Content-Type", "application/json"}}, json};
    });
  }
  // Returns a copy taken under the lock, so a test can look through it while further requests
  // arrive.
  std::vector<http::ServerRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::function<http::ServerResponse(const http::ServerRequest&)> answer_;
  std::vector<http::ServerRequest> requests_;
  // Declared last and so destroyed first: the server goes away while the mutex, the answer and the
  // list its handler uses still exist.
  std::unique_ptr<http::Server> server_;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = settings::NewConfig("1.0.0", FixedEnvironment({{"HOME", home_.path()}}),
                                      std::chrono::system_clock::now());
    ASSERT_TRUE(config.ok()) << config.error().Text();
    config_ = std::move(*config);
  }

  // Returns a new object each time, so a test can change one setting without affecting another
  // Auth.
  AuthSettings Settings() {
    AuthSettings settings;
    settings.accounts_url = "https://accounts.example";
    settings.issuer = kIssuer;
    settings.token_url = endpoint_.url();
    settings.loopback_client = kLoopback;
    settings.codepage_client = kCodePage;
    settings.cli_web_url = "https://cli.example";
    settings.public_website_url = "https://www.example/";
    settings.csr_ssh_host = "source.example";
    settings.home_dir = home_.path();
    // Port 0 lets the system pick a free port. The real one is known only from the redirect
    // address, which is where the fake browser reads it.
    settings.listener_port = 0;
    // Failing by default means that a test which forgets to replace the opener cannot start a real
    // browser.
    settings.open_browser = [](std::string_view) { return Error::Plain("no browser here"); };
    return settings;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void StoreTokens(const std::string& access, const std::string& refresh, const std::string& id) {
    ASSERT_FALSE(config_->SetAccessToken(access));
    ASSERT_FALSE(config_->SetRefreshToken(refresh));
    ASSERT_FALSE(config_->SetIdentityToken(id));
  }

  // home_ comes before config_ so that the folder exists before the config is built on its path
  // and is removed only after the config is gone.
  testing::TempDir home_;
  std::unique_ptr<settings::Cfg> config_;
  TokenEndpoint endpoint_;
  testing::ScriptedConsole console_;
};

// The stored identity token's audience decides which client's id and secret are sent, since a
// refresh token is honoured only for the client it was issued to.
TEST_F(AuthTest, RefreshUsesTheClientThatIssuedTheToken) {
  struct Case {
    const char* label;
    std::string id_token;
    int status;
    std::string response;
    std::string want_error;
    const OAuthClient* want_client;  // null: no request is made
    // An empty want_id means that the identity token stored before the call must still be there
    // afterwards.
    std::string want_access, want_refresh, want_id;
  };
  const std::string fresh_id = IdToken(kLoopback.id, "new@acme.example");
  const std::string fresh_codepage_id = IdToken(kCodePage.id, "new@acme.example");
  // The expiry of 1000 is long past, and the row using this token still succeeds: renewal must
  // accept an expired stored token, as that is when it is needed.
  const std::string listed =
      Token(R"({"iss":"https://issuer.example","aud":[")" + std::string(kLoopback.id) +
            R"("],"email":"ada@acme.example","exp":1000})");
  // The loopback client comes first in the list but azp names the code-page client, so picking
  // simply the first known audience would fail this row.
  const std::string both =
      Token(R"({"iss":"https://issuer.example","aud":[")" + std::string(kLoopback.id) + R"(",")" +
            kCodePage.id + R"("],"azp":")" + kCodePage.id +
            R"(","email":"ada@acme.example","exp":1000})");
  // Only the issuer is wrong here; audience, e-mail and expiry would pass, so the error can come
  // from nothing else.
  const std::string foreign_issuer =
      Token(R"({"iss":"https://elsewhere.example","aud":")" + std::string(kLoopback.id) +
            R"(","email":"ada@acme.example","exp":4102444800})");
  const std::string renewed = R"({"access_token":"a2","id_token":")" + fresh_id + R"("})";
  const std::string failed = "the sign-in could not be renewed: ";
  // Rows that expect "a1", "r1" and an empty identity token check that a failed renewal changes
  // nothing, not even the access token that did arrive. A 503 is reported as Unavailable without
  // the shared prefix, which keeps a service that is down apart from one that refuses.
  const Case cases[] = {
      {"loopback client, refresh token kept", IdToken(kLoopback.id), 200,
       R"({"access_token":"a2","id_token":")" + fresh_id + R"(","expires_in":3599})", "",
       &kLoopback, "a2", "r1", fresh_id},
      {"code-page client, refresh token replaced", IdToken(kCodePage.id), 200,
       R"({"access_token":"a2","id_token":")" + fresh_codepage_id + R"(","refresh_token":"r2"})",
       "", &kCodePage, "a2", "r2", fresh_codepage_id},
      {"null refresh token keeps the stored one", IdToken(kLoopback.id), 200,
       R"({"access_token":"a2","id_token":")" + fresh_id + R"(","refresh_token":null})", "",
       &kLoopback, "a2", "r1", fresh_id},
      // An audience given as an array names the client just as well.
      {"audience as a one-element array", listed, 200, renewed, "", &kLoopback, "a2", "r1",
       fresh_id},
      {"several audiences: the authorized party's client", both, 200,
       R"({"access_token":"a2","id_token":")" + fresh_codepage_id + R"("})", "", &kCodePage, "a2",
       "r1", fresh_codepage_id},
      // Nothing is stored in place of a missing token.
      {"no members at all", IdToken(kLoopback.id), 200, R"({})",
       failed + "the answer has no access token", &kLoopback, "a1", "r1", ""},
      {"no identity token", IdToken(kLoopback.id), 200, R"({"access_token":"a2"})",
       failed + "the answer has no identity token", &kLoopback, "a1", "r1", ""},
      {"identity token null", IdToken(kLoopback.id), 200,
       R"({"access_token":"a2","id_token":null})", failed + "the answer has no identity token",
       &kLoopback, "a1", "r1", ""},
      {"renewed token from another issuer", IdToken(kLoopback.id), 200,
       R"({"access_token":"a2","id_token":")" + foreign_issuer + R"("})",
       failed + "the identity token was issued by \"https://elsewhere.example\", not by "
                "\"https://issuer.example\"",
       &kLoopback, "a1", "r1", ""},
      {"renewed token for the other client", IdToken(kLoopback.id), 200,
       R"({"access_token":"a2","id_token":")" + fresh_codepage_id + R"("})",
       failed + "the identity token is meant for \"codepage-id.apps.example\", not for this "
                "program's client \"loopback-id.apps.example\"",
       &kLoopback, "a1", "r1", ""},
      {"refused", IdToken(kLoopback.id), 400, R"({"error":"invalid_grant"})",
       failed + "the sign-in service refused: invalid_grant", &kLoopback, "a1", "r1", ""},
      {"refused with a description, made printable", IdToken(kLoopback.id), 400,
       "{\"error\":\"invalid_grant\",\"error_description\":\"grant revoked\\n\\u001b[2J\"}",
       failed + "the sign-in service refused: invalid_grant: grant revoked ?[2J", &kLoopback, "a1",
       "r1", ""},
      {"created is not OK either", IdToken(kLoopback.id), 201, R"({"access_token":"a2"})",
       failed + "the sign-in service refused: 201 Created", &kLoopback, "a1", "r1", ""},
      {"a server failure is no refusal", IdToken(kLoopback.id), 503, R"({"error":"down"})",
       "rpc error: code = Unavailable desc = the sign-in service at " + endpoint_.url() +
           "/token cannot be reached: it answered 503 Service Unavailable",
       &kLoopback, "a1", "r1", ""},
      {"not JSON", IdToken(kLoopback.id), 200, "<html>",
       failed + "cannot decode the token response: not JSON", &kLoopback, "a1", "r1", ""},
      {"foreign audience", IdToken("someone-else"), 200, "{}", failed + "invalid audience", nullptr,
       "a1", "r1", ""},
      {"not a token", "not-a-token", 200, "{}", failed + "invalid id_token", nullptr, "a1", "r1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stored anew for every row, because a successful row has replaced the tokens.
    StoreTokens("a1", "r1", c.id_token);
    endpoint_.AnswerJson(c.status, c.response);
    // The endpoint keeps its requests over all rows, so each row counts from here.
    size_t before = endpoint_.Requests().size();

    Auth auth = NewAuth(*config_, console_.console, Settings());
    Error error = auth.Refresh(Context());
    EXPECT_EQ(error.Text(), c.want_error);

    auto requests = endpoint_.Requests();
    // An unknown audience or an unreadable token must fail before anything is sent, as there is no
    // client whose credentials would fit.
    if (c.want_client == nullptr) {
      EXPECT_EQ(requests.size(), before);
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      const http::ServerRequest& sent = requests.back();
      EXPECT_EQ(sent.method, "POST");
      EXPECT_EQ(sent.path, "/token");
      EXPECT_EQ(http::HeaderValue(sent.headers, "Content-Type"),
                "application/x-www-form-urlencoded");
      auto form = FormOf(sent.body);
      EXPECT_EQ(form["grant_type"], "refresh_token");
      EXPECT_EQ(form["client_id"], c.want_client->id);
      EXPECT_EQ(form["client_secret"], c.want_client->secret);
      // The stored token is what goes out, even in the row where the answer then replaces it with
      // "r2".
      EXPECT_EQ(form["refresh_token"], "r1");
    }
    EXPECT_EQ(config_->AccessToken(), c.want_access);
    EXPECT_EQ(config_->RefreshToken(), c.want_refresh);
    EXPECT_EQ(config_->IdentityToken(), c.want_id.empty() ? c.id_token : c.want_id);
  }
  // Refresh hands its errors back to the caller and prints nothing itself, in any of the rows.
  EXPECT_EQ(console_.Output(), "");
}

// Without a refresh token the sign-in has simply expired: no request goes out.
TEST_F(AuthTest, RefreshWithoutARefreshTokenAsksNothing) {
  StoreTokens("a1", "", IdToken(kLoopback.id));
  // This answer would make a renewal succeed, so the error below can only come from the missing
  // refresh token.
  endpoint_.AnswerJson(200, R"({"access_token":"a2","id_token":")" + IdToken(kLoopback.id) + "\"}");
  Auth auth = NewAuth(*config_, console_.console, Settings());
  Error error = auth.Refresh(Context());
  EXPECT_EQ(error.Text(), "your sign-in has expired, and there is no refresh token to renew it");
  // Unavailable is kept for an endpoint that cannot be reached; an expired sign-in has to be
  // distinguishable from that.
  EXPECT_NE(error.code(), StatusCode::kUnavailable);
  EXPECT_TRUE(endpoint_.Requests().empty());
  EXPECT_EQ(config_->AccessToken(), "a1");
}

TEST_F(AuthTest, RefreshReportsAnUnreachableEndpoint) {
  StoreTokens("a1", "r1", IdToken(kLoopback.id));
  AuthSettings settings = Settings();
  // Nothing is expected to listen on port 1, so the connection fails without a server having to be
  // stopped first.
  settings.token_url = "http://127.0.0.1:1";
  Auth auth = NewAuth(*config_, console_.console, settings);
  Error error = auth.Refresh(Context());
  EXPECT_EQ(error.code(), StatusCode::kUnavailable);
  EXPECT_NE(
      error.Message().find("the sign-in service at http://127.0.0.1:1/token cannot be reached: "),
      std::string::npos)
      << error.Text();
  EXPECT_EQ(config_->AccessToken(), "a1");
}

// The refresh before a command runs under that command's context, so
// cancelling the command ends a refresh stuck on a silent endpoint.
TEST_F(AuthTest, RefreshEndsWhenTheCommandIsCancelled) {
  StoreTokens("a1", "r1", IdToken(kLoopback.id));
  // The test holds this socket open but never answers on it, so a request sent there stays
  // waiting.
  auto silent = testing::LoopbackSocket::Listen(AF_INET);
  ASSERT_NE(silent, nullptr);
  AuthSettings settings = Settings();
  settings.token_url = "http://" + silent->address();
  // Only a backstop: the wait must end by the cancellation long before.
  settings.http.overall_timeout = std::chrono::minutes(2);
  Auth auth = NewAuth(*config_, console_.console, settings);
  Context ctx;
  // The context is captured by copy, so the test also relies on copies sharing one cancellation
  // state. The 200 ms give Refresh time to be in its wait when the cancellation arrives.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  Error error = auth.Refresh(ctx);
  // Joined before the checks, since destroying a thread that is still joinable ends the whole
  // process.
  canceller.join();
  EXPECT_EQ(error.code(), StatusCode::kUnavailable);
  // A cancelled wait is reported with the same code as an unreachable endpoint; only the end of
  // the message tells them apart.
  EXPECT_TRUE(error.Message().ends_with(silent->address() + ": cancelled")) << error.Text();
  EXPECT_EQ(config_->AccessToken(), "a1");
}

TEST_F(AuthTest, CodeExchangeTriesBasicThenFormCredentials) {
  // The endpoint takes only form credentials, as some do.
  endpoint_.Answer([](const http::ServerRequest& request) {
    auto form = FormOf(request.body);
    // The first attempt has its credentials in the header and no client_id in the body, so it gets
    // the 401 that leads to the second attempt.
    if (form.count("client_id") == 0) {
      return http::ServerResponse{401, {}, R"({"error":"invalid_client"})"};
    }
    return http::ServerResponse{
        200, {}, R"({"access_token":"a","refresh_token":"r","id_token":"i"})"};
  });
  Auth auth = NewAuth(*config_, console_.console, Settings());
  auto token = auth.ExchangeCode(Context(), "the code", kLoopback, "http://localhost:8085", "v");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(token->access_token, "a");
  EXPECT_EQ(token->refresh_token, "r");
  // "i" is no real token and is still returned: the exchange only needs the member to be present,
  // and checking the claims is left to a separate step.
  EXPECT_EQ(token->id_token, "i");

  auto requests = endpoint_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // RFC 6749 2.3.1: each part form-encoded, then Base64.
  EXPECT_EQ(http::HeaderValue(requests[0].headers, "Authorization"),
            "Basic bG9vcGJhY2staWQuYXBwcy5leGFtcGxlOmxvb3BiYWNrK3NlY3JldCUyRiUyQg==");
  auto first = FormOf(requests[0].body);
  EXPECT_EQ(first["grant_type"], "authorization_code");
  EXPECT_EQ(first["code"], "the code");
  EXPECT_EQ(first["redirect_uri"], "http://localhost:8085");
  EXPECT_EQ(first["access_type"], "offline");
  EXPECT_EQ(first["code_verifier"], "v");
  // The credentials travel in one place per attempt: no secret in the body while the header is
  // used, and no header once the body carries it.
  EXPECT_EQ(first.count("client_secret"), 0u);
  EXPECT_EQ(http::HeaderValue(requests[1].headers, "Authorization"), "");
  auto second = FormOf(requests[1].body);
  EXPECT_EQ(second["client_id"], kLoopback.id);
  EXPECT_EQ(second["client_secret"], kLoopback.secret);
  EXPECT_EQ(second["code"], "the code");
}

TEST_F(AuthTest, CodeExchangeFailures) {
  Auth auth = NewAuth(*config_, console_.console, Settings());
  // An empty code is turned down locally, which the empty request list below confirms.
  auto empty = auth.ExchangeCode(Context(), "", kLoopback, "http://localhost:8085", "v");
  EXPECT_EQ(empty.error().Text(), "empty token");
  EXPECT_TRUE(endpoint_.Requests().empty());

  endpoint_.AnswerJson(400, R"({"error":"invalid_grant"})");
  auto refused = auth.ExchangeCode(Context(), "c", kLoopback, "http://localhost:8085", "v");
  EXPECT_EQ(refused.error().Text(),
            "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}");

  // This answer lacks the identity token as well; the error names the access token because that is
  // looked for first.
  endpoint_.AnswerJson(200, R"({"token_type":"Bearer"})");
  auto missing = auth.ExchangeCode(Context(), "c", kLoopback, "http://localhost:8085", "v");
  EXPECT_EQ(missing.error().Text(), "oauth2: server response missing access_token");

  // A null member counts as missing, not as an empty token.
  endpoint_.AnswerJson(200, R"({"access_token":"a","id_token":null})");
  auto no_identity = auth.ExchangeCode(Context(), "c", kLoopback, "http://localhost:8085", "v");
  EXPECT_EQ(no_identity.error().Text(), "oauth2: server response missing id_token");
}

// The code goes out a second time only when the endpoint turned down the
// client's credentials; a refused grant is final.
TEST_F(AuthTest, CodeExchangeRetriesOnlyARefusedClientAuthentication) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    size_t want_requests;
  };
  // Either sign is enough for a second request: status 401 even with no body, or the error
  // "invalid_client" even with status 400. Other errors stop after one request, since repeating a
  // code the service has already turned down cannot help.
  const Case cases[] = {
      {"401 without a body", 401, "", 2},
      {"401 invalid_client", 401, R"({"error":"invalid_client"})", 2},
      {"400 invalid_client", 400, R"({"error":"invalid_client","error_description":"x"})", 2},
      {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"code used"})", 1},
      {"invalid_request", 400, R"({"error":"invalid_request"})", 1},
      {"forbidden, not JSON", 403, "<html>", 1},
      {"a server failure", 500, R"({"error":"server_error"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh endpoint for every row lets the request count be compared directly instead of as a
    // difference.
    TokenEndpoint endpoint;
    endpoint.AnswerJson(c.status, c.body);
    AuthSettings settings = Settings();
    settings.token_url = endpoint.url();
    Auth auth = NewAuth(*config_, console_.console, settings);
    auto token = auth.ExchangeCode(Context(), "c", kLoopback, "http://localhost:8085", "v");
    ASSERT_FALSE(token.ok());
    // Whichever attempt was the last, the error must give the status the endpoint answered with.
    EXPECT_NE(token.error().Text().find(fmt::format("oauth2: cannot fetch token: {}", c.status)),
              std::string::npos)
        << token.error().Text();
    EXPECT_EQ(endpoint.Requests().size(), c.want_requests);
  }
}

// The claim checks a new identity token passes before anything of it is
// stored, at sign-in and at every renewal.
TEST(IdentityTokenTest, ChecksTheClaimsThatTieTheTokenToThisSignIn) {
  // A fixed clock makes the expiry rows exact: 1700000100 lies 100 seconds ahead of it and
  // 1699999990 ten seconds behind.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  const IdTokenExpectation ours{kIssuer, "client-1", now};
  const IdTokenExpectation default_issuer{kDefaultIssuer, "client-1", now};
  struct Case {
    const char* label;
    std::string claims;
    IdTokenExpectation expected;
    std::string want_error;  // empty: accepted
  };
  // Has no comma at either end, so each row has to append it as the last claim.
  const std::string email = R"("email":"ada@acme.example")";
  // Most rows spoil a single claim, so the message shows which check fired. The azp claim matters
  // only when there are several audiences, and its absence is accepted even then. Ten seconds past
  // the expiry still passes thanks to the leeway, while 1600000000 is reported as 2020-09-13
  // 12:26:40 UTC. An expiry given as text counts as none.
  const Case cases[] = {
      {"all good",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":1700000100,)" + email + "}", ours,
       ""},
      {"audience array with our client",
       R"({"iss":"https://issuer.example","aud":["client-1"],)"
       R"("exp":1700000100,)" +
           email + "}",
       ours, ""},
      {"several audiences, azp ours",
       R"({"iss":"https://issuer.example","aud":["other","client-1"],"azp":"client-1",)"
       R"("exp":1700000100,)" +
           email + "}",
       ours, ""},
      {"several audiences, no azp",
       R"({"iss":"https://issuer.example","aud":["other","client-1"],"exp":1700000100,)" + email +
           "}",
       ours, ""},
      {"several audiences, azp another's",
       R"({"iss":"https://issuer.example","aud":["other","client-1"],"azp":"other",)"
       R"("exp":1700000100,)" +
           email + "}",
       ours,
       "the identity token has several audiences and was issued to \"other\", not to this "
       "program's client \"client-1\""},
      {"one audience, azp another's (not checked)",
       R"({"iss":"https://issuer.example","aud":"client-1","azp":"other","exp":1700000100,)" +
           email + "}",
       ours, ""},
      {"scheme-less issuer of the default provider",
       R"({"iss":"accounts.google.com","aud":"client-1","exp":1700000100,)" + email + "}",
       default_issuer, ""},
      {"scheme-less issuer of another provider",
       R"({"iss":"issuer.example","aud":"client-1","exp":1700000100,)" + email + "}", ours,
       "the identity token was issued by \"issuer.example\", not by \"https://issuer.example\""},
      {"issuer with a trailing slash",
       R"({"iss":"https://issuer.example/","aud":"client-1","exp":1700000100,)" + email + "}", ours,
       "the identity token was issued by \"https://issuer.example/\", not by "
       "\"https://issuer.example\""},
      {"no issuer", R"({"aud":"client-1","exp":1700000100,)" + email + "}", ours,
       "the identity token was issued by \"\", not by \"https://issuer.example\""},
      {"issuer not text", R"({"iss":["x"],"aud":"client-1","exp":1700000100,)" + email + "}", ours,
       "the identity token was issued by \"[\"x\"]\", not by \"https://issuer.example\""},
      {"issuer made printable",
       R"({"iss":"\u001b[2Jevil","aud":"client-1","exp":1700000100,)" + email + "}", ours,
       "the identity token was issued by \"?[2Jevil\", not by \"https://issuer.example\""},
      {"another client",
       R"({"iss":"https://issuer.example","aud":"client-2","exp":1700000100,)" + email + "}", ours,
       "the identity token is meant for \"client-2\", not for this program's client \"client-1\""},
      {"audience array without our client",
       R"({"iss":"https://issuer.example","aud":["a","b"],"exp":1700000100,)" + email + "}", ours,
       "the identity token is meant for \"a\", \"b\", not for this program's client "
       "\"client-1\""},
      {"no audience", R"({"iss":"https://issuer.example","exp":1700000100,)" + email + "}", ours,
       "the identity token is meant for no audience, not for this program's client \"client-1\""},
      {"audience array holding a number",
       R"({"iss":"https://issuer.example","aud":["client-1",7],"exp":1700000100,)" + email + "}",
       ours,
       "the identity token cannot be read: id_token claim \"aud\" is neither a string nor an "
       "array of strings"},
      {"expired long ago",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":1600000000,)" + email + "}", ours,
       "the identity token expired at 2020-09-13 12:26:40 UTC"},
      {"expired just now, within the clock's leeway",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":1699999990,)" + email + "}", ours,
       ""},
      {"no expiry", R"({"iss":"https://issuer.example","aud":"client-1",)" + email + "}", ours,
       "the identity token has no expiry time"},
      {"expiry as text",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":"1800000000",)" + email + "}",
       ours, "the identity token has no expiry time"},
      {"no e-mail (served at userinfo only)",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":1700000100})", ours,
       "the identity token has no e-mail address: the provider must put the \"email\" claim into "
       "it (an address served only at its userinfo endpoint is not read)"},
      {"e-mail null",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":1700000100,)"
       R"("email":null})",
       ours,
       "the identity token has no e-mail address: the provider must put the \"email\" claim into "
       "it (an address served only at its userinfo endpoint is not read)"},
      {"e-mail empty",
       R"({"iss":"https://issuer.example","aud":"client-1","exp":1700000100,)"
       R"("email":""})",
       ours,
       "the identity token has no e-mail address: the provider must put the \"email\" claim into "
       "it (an address served only at its userinfo endpoint is not read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CheckIdentityToken(Token(c.claims), c.expected).Text(), c.want_error);
  }
  // A token without the three dotted parts is refused as unreadable before any claim is compared.
  EXPECT_EQ(CheckIdentityToken("not-a-token", ours).Text(),
            "the identity token cannot be read: token contains an invalid number of segments");
}

// Plays the browser: follows the sign-in address to the listener, first with
// a forged callback, then with the real one.
struct FakeBrowser {
  std::string opened;
  // Written by the thread, so it and landing may be read only after that thread has been joined.
  std::vector<int> statuses;
  std::string landing;
  std::thread thread;

  // Starts the requests on a thread and returns at once, so that LogIn gets control back as it
  // would from a real opener. Whoever calls this must join the thread before the struct is
  // destroyed.
  Error Open(std::string_view url) {
    opened = std::string(url);
    // The sign-in address carries its state under the same name as a callback does, so the
    // callback parser can be used to read it.
    Callback query = ParseCallback(opened);
    auto pairs = http::ParseQuery(opened.substr(opened.find('?') + 1));
    std::string redirect;
    for (auto& [name, value] : *pairs) {
      if (name == "redirect_uri") redirect = value;
    }
    std::string state = query.state;
    thread = std::thread([this, redirect, state] {
      // The order matters: the three bad requests come first to show that they do not end the
      // wait, and the late one comes after the real callback. "real%2Fcode" must arrive decoded,
      // as "real/code".
      for (const std::string& target :
           {redirect + "/?code=forged&state=wrong", redirect + "/favicon.ico",
            redirect + "/?code=forged", redirect + "/?code=real%2Fcode&state=" + state + "&scope=x",
            redirect + "/?code=late&state=" + state}) {
        auto response = http::Send(Context(), {"GET", target, {}, ""}, {});
        // -1 stands for no answer at all, so each request leaves exactly one entry and the indexes
        // match the list above.
        statuses.push_back(response ? response->status : -1);
        if (response && response->status == 303) {
          landing = http::HeaderValue(response->headers, "Location");
        }
      }
    });
    return {};
  }
};

TEST_F(AuthTest, BrowserSignInTakesOnlyTheCallbackOfThisSignIn) {
  std::string challenge;
  endpoint_.Answer([&](const http::ServerRequest& request) {
    auto form = FormOf(request.body);
    // Checks the PKCE pair as a real service would: hashing the verifier sent with the code must
    // give the challenge seen in the sign-in address. The challenge is captured when the browser
    // opens, before any code can get here.
    if (form["code"] != "real/code" || PkceChallenge(form["code_verifier"]) != challenge) {
      return http::ServerResponse{400, {}, R"({"error":"invalid_grant"})"};
    }
    return http::ServerResponse{
        200,
        {},
        R"({"access_token":"a","refresh_token":"r","id_token":")" + IdToken(kLoopback.id) + "\"}"};
  });
  FakeBrowser browser;
  AuthSettings settings = Settings();
  // Notes the challenge and then passes the address on. The lambda holds references to challenge
  // and browser, so both are declared before the Auth that uses them.
  settings.open_browser = [&](std::string_view url) {
    Callback query = ParseCallback(url);
    auto pairs = http::ParseQuery(std::string(url.substr(url.find('?') + 1)));
    for (auto& [name, value] : *pairs) {
      if (name == "code_challenge") challenge = value;
    }
    return browser.Open(url);
  };
  Auth auth = NewAuth(*config_, console_.console, settings);
  Error error = auth.LogIn(Context());
  // Joined before the assertion, because an early return with the thread still running would end
  // the process, and because the checks below read what it wrote.
  browser.thread.join();
  ASSERT_FALSE(error) << error.Text();

  // Only the beginning is compared, up to the port, because the port and what follows it differ
  // from run to run.
  EXPECT_EQ(browser.opened.rfind("https://accounts.example/o/oauth2/auth/oauthchooseaccount?"
                                 "response_type=code&scope=openid%20https://www.googleapis.com/"
                                 "auth/userinfo.email&redirect_uri=http://localhost:",
                                 0),
            0u)
      << browser.opened;
  EXPECT_FALSE(challenge.empty());
  // Forged, stray and state-less callbacks are refused; the real one goes to
  // the web site; after it the listener is closed.
  ASSERT_EQ(browser.statuses.size(), 5u);
  EXPECT_EQ(browser.statuses[0], 400);
  EXPECT_EQ(browser.statuses[1], 400);
  EXPECT_EQ(browser.statuses[2], 400);
  EXPECT_EQ(browser.statuses[3], 303);
  // The last request races with the closing of the listener: it either finds no one there or is
  // refused, and both are fine.
  EXPECT_TRUE(browser.statuses[4] == -1 || browser.statuses[4] == 400);
  EXPECT_EQ(browser.landing, "https://www.example/");

  EXPECT_EQ(config_->AccessToken(), "a");
  EXPECT_EQ(config_->RefreshToken(), "r");
  EXPECT_EQ(config_->IdentityToken(), IdToken(kLoopback.id));
  // Signing in also adds a git rewrite rule: the user name is the e-mail address from the new
  // identity token and the host comes from csr_ssh_host.
  EXPECT_EQ(testing::ReadFile(home_.Join(".gitconfig")),
            "\n[url \"ssh://ada@acme.example@source.example:2022\"]\n"
            "\tinsteadOf = https://source.example");
  EXPECT_EQ(console_.Output(), "");
}

TEST_F(AuthTest, BrowserSignInFailures) {
  // The browser cannot be opened: the address is shown, the wait ends, and
  // nothing is stored.
  {
    AuthSettings settings = Settings();
    // Short so that the test ends soon; the same value shows up as "1s" in the message.
    settings.sign_in_wait = std::chrono::seconds(1);
    Auth auth = NewAuth(*config_, console_.console, settings);
    EXPECT_EQ(auth.LogIn(Context()).Text(),
              "no sign-in reached the CLI within 1s: open the sign-in address in a browser on "
              "this machine, or run \"vyra login --no-launch-browser\" to sign in with a code");
    // The wait ended without a callback, so the config must still be without an identity token.
    EXPECT_EQ(config_->IdentityToken(), "");
    const std::string out = console_.Output();
    EXPECT_EQ(out.rfind(" INFO  Open this address in a browser on this machine to sign in, or run "
                        "`vyra login --no-launch-browser` instead:\n"
                        "       https://accounts.example/o/oauth2/auth/oauthchooseaccount?",
                        0),
              0u)
        << out;
    console_.out.str("");
  }
  // The user refuses in the browser: the error comes back with its text.
  {
    AuthSettings settings = Settings();
    std::thread browser;
    settings.open_browser = [&](std::string_view url) {
      std::string address(url);
      // The address is copied into a string first, as the string_view may not outlive this call
      // while the thread still uses it.
      browser = std::thread([address] {
        Callback query = ParseCallback(address);
        auto pairs = http::ParseQuery(address.substr(address.find('?') + 1));
        std::string redirect;
        for (auto& [name, value] : *pairs) {
          if (name == "redirect_uri") redirect = value;
        }
        // The refusal carries the right state, so it belongs to this sign-in and ends the wait;
        // with a wrong one it would be turned away like the forged callbacks.
        http::Send(Context(),
                   {"GET", redirect + "/?error=access_denied&state=" + query.state, {}, ""}, {});
      });
      return Error();
    };
    Auth auth = NewAuth(*config_, console_.console, settings);
    EXPECT_EQ(auth.LogIn(Context()).Text(), "sign-in was refused: access_denied");
    browser.join();
    // A refusal brings no code, so nothing may be sent to the token endpoint.
    EXPECT_TRUE(endpoint_.Requests().empty());
  }
  // The port is taken: a clear error at once, before any browser opens.
  {
    auto taken =
        http::Server::Start({}, [](const http::ServerRequest&) { return http::ServerResponse{}; });
    ASSERT_TRUE(taken.ok());
    AuthSettings settings = Settings();
    // The other server is still running on this port during LogIn, which makes the listener's own
    // attempt to take it fail.
    settings.listener_port = (*taken)->port();
    bool opened = false;
    settings.open_browser = [&](std::string_view) {
      opened = true;
      return Error();
    };
    Auth auth = NewAuth(*config_, console_.console, settings);
    Error error = auth.LogIn(Context());
    EXPECT_NE(error.Text().find("cannot start the sign-in listener"), std::string::npos)
        << error.Text();
    // Shows the order inside LogIn: the listener must have its port before the user is sent to a
    // page that redirects to it.
    EXPECT_FALSE(opened);
  }
}

TEST_F(AuthTest, AnotherProgramOnTheIpv6LoopbackStopsTheSignIn) {
  // Another program holds [::1] on a port whose IPv4 side is free.
  auto other = testing::LoopbackSocket::Listen(AF_INET6);
  // Machines without IPv6 cannot set up this situation, so the test is skipped there instead of
  // failing.
  if (other == nullptr) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = other->port();

  AuthSettings settings = Settings();
  // The redirect address says "localhost", which can resolve to either loopback address. Holding
  // only the IPv4 side would let the callback reach the other program, so LogIn has to give up
  // when [::1] is taken.
  settings.listener_port = port;
  bool opened = false;
  settings.open_browser = [&](std::string_view) {
    opened = true;
    return Error();
  };
  Auth auth = NewAuth(*config_, console_.console, settings);
  Error error = auth.LogIn(Context());
  // Released only after LogIn has returned; letting go earlier would free the port and remove the
  // conflict.
  other.reset();
  EXPECT_NE(error.Text().find("cannot start the sign-in listener"), std::string::npos)
      << error.Text();
  EXPECT_NE(error.Text().find("[::1]"), std::string::npos) << error.Text();
  EXPECT_FALSE(opened);
  EXPECT_EQ(config_->IdentityToken(), "");
}

TEST_F(AuthTest, CodeSignInAsksUntilACodeIsPasted) {
  std::string challenge;
  endpoint_.Answer([&](const http::ServerRequest& request) {
    auto form = FormOf(request.body);
    // This way of signing in uses a fixed web page as its redirect address instead of a local
    // listener, and the exchange must repeat exactly the address used in the sign-in link.
    if (form["code"] != "4/pasted" || form["redirect_uri"] != "https://cli.example/authcode.html") {
      return http::ServerResponse{400, {}, R"({"error":"invalid_grant"})"};
    }
    return http::ServerResponse{
        200,
        {},
        R"({"access_token":"a","refresh_token":"r","id_token":")" + IdToken(kCodePage.id) + "\"}"};
  });
  // The first line is empty and must lead to another prompt; the second is the code.
  testing::ScriptedConsole console("\n4/pasted\n");
  Auth auth = NewAuth(*config_, console.console, Settings());
  Error error = auth.LogInNoBrowser(Context());
  ASSERT_FALSE(error) << error.Text();
  std::string out = console.Output();
  EXPECT_NE(out.find("Please open this url in your browser: https://accounts.example/o/oauth2/auth/"
                     "oauthchooseaccount?response_type=code&client_id=codepage-id.apps.example&"
                     "redirect_uri=https://cli.example/authcode.html&scope=openid%20https://"
                     "www.googleapis.com/auth/userinfo.email&access_type=offline&prompt=consent&"
                     "state="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Please input the access token provided in your browser:"), std::string::npos);
  // The token names the code-page client, so storing it also shows that the claims were checked
  // against that client and not the loopback one.
  EXPECT_EQ(config_->IdentityToken(), IdToken(kCodePage.id));
  // No token or secret reaches the screen.
  EXPECT_EQ(out.find(kCodePage.secret), std::string::npos);
  EXPECT_EQ(out.find(IdToken(kCodePage.id)), std::string::npos);
  // A single audience given as plain text comes back as a list of one.
  EXPECT_EQ(auth::GetAudiencesFromIdToken(config_->IdentityToken()).value(),
            std::vector<std::string>{kCodePage.id});
}

TEST_F(AuthTest, IsLoggedInReportsUnreadableClaims) {
  // Three dotted parts pass for a token by shape, but the middle one holds no readable claims.
  StoreTokens("a", "r", "one.two.three");
  Auth auth = NewAuth(*config_, console_.console, Settings());
  // The two questions differ: HasLoggedIn is content with these stored tokens, while IsLoggedIn
  // also has to read the e-mail address out of the identity token.
  EXPECT_TRUE(auth.HasLoggedIn(Context()));
  EXPECT_FALSE(auth.IsLoggedIn(Context()));
  EXPECT_EQ(console_.Output().rfind("failed to extract user email from config: ", 0), 0u);
  // The message is printed without a line break at its end.
  EXPECT_EQ(console_.Output().back() == '\n', false);
}

}  // namespace
}  // namespace vyra::auth
