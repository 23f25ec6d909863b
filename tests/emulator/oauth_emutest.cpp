// The sign-in service over HTTPS: the account chooser, the token endpoint's
// grants and refusals, the identity token, the fault switches, and the pages
// around the sign-in.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "auth/jwt.h"
#include "emulator/emulator_client.h"
#include "emulator/oauth_provider.h"
#include "util/base64.h"

namespace vyra::emulator::testing {
namespace {

// The example pair of RFC 7636 appendix B, so the emulator's S256 is checked
// against a value computed elsewhere.
constexpr char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr char kLoopback[] = "http://localhost:8085";
constexpr char kChooser[] = "/o/oauth2/auth/oauthchooseaccount";

std::string Base64(std::string_view bytes) {
  std::string text = EncodeBase64Url(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// The Authorization header of RFC 6749 section 2.3.1: each part form-encoded,
// then base64.
std::string BasicHeader(const std::string& id, const std::string& secret) {
  return "Basic " + Base64(http::QueryEscape(id) + ":" + http::QueryEscape(secret));
}

// Every character as %XX: still a valid form encoding, which the server must
// decode.
std::string PercentEncodeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4U];
    out += kHex[c & 0xFU];
  }
  return out;
}

std::map<std::string, std::string> LocationQuery(const std::string& location) {
  std::map<std::string, std::string> values;
  auto at = location.find('?');
  if (at == std::string::npos) return values;
  auto pairs = http::ParseQuery(location.substr(at + 1));
  EXPECT_TRUE(pairs.ok()) << location;
  if (pairs.ok()) {
    for (auto& [name, value] : *pairs) values.emplace(name, value);
  }
  return values;
}

nlohmann::json Json(const http::Response& response) {
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  EXPECT_TRUE(json.is_object()) << response.body;
  return json.is_object() ? json : nlohmann::json::object();
}

void Set(Form& form, const std::string& name, const std::string& value) {
  for (auto& [key, existing] : form) {
    if (key == name) {
      existing = value;
      return;
    }
  }
  form.emplace_back(name, value);
}

void Drop(Form& form, const std::string& name) {
  std::erase_if(form, [&](const auto& pair) { return pair.first == name; });
}

// A request to the token endpoint before it is sent.
struct TokenCall {
  std::optional<std::pair<std::string, std::string>> basic;
  Form form;
  std::string content_type = "application/x-www-form-urlencoded";
};

class OAuthTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulatorWith(options_); }

  OAuthClient loopback() const { return emulator_->loopback_client(); }
  OAuthClient code_page() const { return emulator_->code_page_client(); }
  std::string CodePageUri() const { return emulator_->web_url() + "/authcode.html"; }

  // The fields of a chooser address, in the order the client writes them.
  static Form AuthForm(const OAuthClient& client, const std::string& redirect_uri,
                       bool pkce = true) {
    Form form = {{"response_type", "code"},
                 {"client_id", client.id},
                 {"redirect_uri", redirect_uri},
                 {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
                 {"state", "state-1"}};
    if (pkce) {
      form.emplace_back("code_challenge", kChallenge);
      form.emplace_back("code_challenge_method", "S256");
    }
    return form;
  }

  // Sends the chooser query as the client writes it: the scope and the
  // redirect address with only their blanks escaped, the rest form-encoded.
  http::Response Authorize(const Form& form, const std::string& path = kChooser) {
    std::string query;
    for (const auto& [name, value] : form) {
      std::string written = http::QueryEscape(value);
      if (name == "scope" || name == "redirect_uri") {
        written.clear();
        for (char c : value) written += c == ' ' ? std::string("%20") : std::string(1, c);
      }
      query += (query.empty() ? "" : "&") + name + "=" + written;
    }
    return WebGet(*emulator_, path + "?" + query);
  }

  // Runs the chooser and gives the code it redirected with.
  std::string NewCode(const OAuthClient& client, const std::string& redirect_uri,
                      bool pkce = true) {
    auto response = Authorize(AuthForm(client, redirect_uri, pkce));
    EXPECT_EQ(response.status, 302) << response.body;
    std::string code = LocationQuery(http::HeaderValue(response.headers, "Location"))["code"];
    EXPECT_FALSE(code.empty());
    return code;
  }

  static TokenCall CodeExchange(const OAuthClient& client, const std::string& code,
                                const std::string& redirect_uri) {
    TokenCall call;
    call.basic = {client.id, client.secret};
    call.form = {{"grant_type", "authorization_code"},
                 {"code", code},
                 {"redirect_uri", redirect_uri},
                 {"code_verifier", kVerifier}};
    return call;
  }

  static TokenCall RefreshCall(const OAuthClient& client, const std::string& refresh_token) {
    TokenCall call;
    call.basic = {client.id, client.secret};
    call.form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
    return call;
  }

  http::Response Send(const TokenCall& call) {
    http::Headers headers = {{"Content-Type", call.content_type}};
    if (call.basic)
      headers.emplace_back("Authorization", BasicHeader(call.basic->first, call.basic->second));
    return WebSend(*emulator_, "POST", "/token", headers, http::FormEncode(call.form));
  }

  // A code exchanged for tokens by the loopback client.
  nlohmann::json SignIn() {
    std::string code = NewCode(loopback(), kLoopback);
    auto response = Send(CodeExchange(loopback(), code, kLoopback));
    EXPECT_EQ(response.status, 200) << response.body;
    return Json(response);
  }

  EmulatorOptions options_;
};

TEST_F(OAuthTest, ChooserApprovesAtOnceAndRedirectsWithCodeAndState) {
  struct Case {
    const char* label;
    std::string path;
    bool code_page;
    std::string redirect_uri;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"chooser, fixed loopback port", kChooser, false, kLoopback, "a b/c+d&e=f%"},
      {"bare endpoint, any port and path", "/o/oauth2/auth", false,
       "http://127.0.0.1:49152/callback", "s"},
      {"localhost, any port, no state", "/o/oauth2/auth", false, "http://localhost:1234",
       std::nullopt},
      {"code page client", kChooser, true, CodePageUri(), "s2"},
  };
  std::set<std::string> codes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Form form = AuthForm(c.code_page ? code_page() : loopback(), c.redirect_uri);
    Drop(form, "state");
    if (c.state) form.emplace_back("state", *c.state);
    // Extras the client sends and the service ignores.
    form.insert(
        form.end(),
        {{"access_type", "offline"}, {"prompt", "consent"}, {"flowName", "GeneralOAuthFlow"}});
    auto response = Authorize(form, c.path);
    ASSERT_EQ(response.status, 302) << response.body;
    std::string location = http::HeaderValue(response.headers, "Location");
    ASSERT_EQ(location.rfind(c.redirect_uri + "?", 0), 0u) << location;
    auto query = LocationQuery(location);
    EXPECT_FALSE(query["code"].empty()) << location;
    EXPECT_TRUE(codes.insert(query["code"]).second) << "a code came twice";
    EXPECT_EQ(query.count("state"), c.state ? 1u : 0u) << location;
    if (c.state) EXPECT_EQ(query["state"], *c.state);
    EXPECT_NE(query["scope"].find("openid"), std::string::npos) << location;
  }
}

TEST_F(OAuthTest, ChooserRefusesBadRequestsWithoutRedirecting) {
  struct Case {
    const char* label;
    std::function<void(Form&)> change;
    int status;
    const char* error;
  };
  const std::string code_page_uri = CodePageUri();
  const std::string code_page_id = code_page().id;
  const Case cases[] = {
      {"unknown client", [](Form& f) { Set(f, "client_id", "1-x.apps.googleusercontent.com"); },
       401, "invalid_client"},
      {"no client", [](Form& f) { Drop(f, "client_id"); }, 400, "invalid_request"},
      {"no redirect", [](Form& f) { Drop(f, "redirect_uri"); }, 400, "invalid_request"},
      {"other host", [](Form& f) { Set(f, "redirect_uri", "http://evil.example:8085"); }, 400,
       "redirect_uri_mismatch"},
      {"https to loopback", [](Form& f) { Set(f, "redirect_uri", "https://localhost:8085"); }, 400,
       "redirect_uri_mismatch"},
      {"loopback with a query",
       [](Form& f) { Set(f, "redirect_uri", "http://localhost:8085/?next=/x"); }, 400,
       "redirect_uri_mismatch"},
      {"loopback port out of range",
       [](Form& f) { Set(f, "redirect_uri", "http://127.0.0.1:70000"); }, 400,
       "redirect_uri_mismatch"},
      {"loopback client to the code page", [&](Form& f) { Set(f, "redirect_uri", code_page_uri); },
       400, "redirect_uri_mismatch"},
      {"code page client to loopback", [&](Form& f) { Set(f, "client_id", code_page_id); }, 400,
       "redirect_uri_mismatch"},
      {"code page client to another page",
       [&](Form& f) {
         Set(f, "client_id", code_page_id);
         Set(f, "redirect_uri", code_page_uri + "x");
       },
       400, "redirect_uri_mismatch"},
      {"token response type", [](Form& f) { Set(f, "response_type", "token"); }, 400,
       "invalid_request"},
      {"no openid scope", [](Form& f) { Set(f, "scope", "email profile"); }, 400,
       "invalid_request"},
      {"plain challenge", [](Form& f) { Set(f, "code_challenge_method", "plain"); }, 400,
       "invalid_request"},
      {"challenge without method", [](Form& f) { Drop(f, "code_challenge_method"); }, 400,
       "invalid_request"},
      {"state twice", [](Form& f) { f.emplace_back("state", "other"); }, 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Form form = AuthForm(loopback(), kLoopback);
    c.change(form);
    auto response = Authorize(form);
    EXPECT_EQ(response.status, c.status) << response.body;
    std::string heading = "Error " + std::to_string(c.status) + ": " + c.error;
    EXPECT_NE(response.body.find(heading), std::string::npos) << response.body;
    EXPECT_EQ(http::HeaderValue(response.headers, "Location"), "");
  }
}

TEST_F(OAuthTest, CodeGrantWithBasicOrFormCredentials) {
  struct Case {
    const char* label;
    bool code_page;
    const char* auth;  // "basic", "basic-encoded" or "form"
  };
  const Case cases[] = {
      {"loopback, Basic", false, "basic"},
      {"loopback, Basic with every character escaped", false, "basic-encoded"},
      {"loopback, form", false, "form"},
      {"code page, form", true, "form"},
  };
  std::vector<TokenRequest> expected_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OAuthClient client = c.code_page ? code_page() : loopback();
    std::string redirect = c.code_page ? CodePageUri() : kLoopback;
    TokenCall call = CodeExchange(client, NewCode(client, redirect), redirect);
    std::string auth = c.auth;
    if (auth == "form") {
      call.basic.reset();
      call.form.insert(call.form.end(),
                       {{"client_id", client.id}, {"client_secret", client.secret}});
    }
    http::Response response;
    if (auth == "basic-encoded") {
      call.basic.reset();
      std::string header =
          "Basic " + Base64(PercentEncodeAll(client.id) + ":" + PercentEncodeAll(client.secret));
      response = WebSend(*emulator_, "POST", "/token",
                         {{"Content-Type", call.content_type}, {"Authorization", header}},
                         http::FormEncode(call.form));
      auth = "basic";
    } else {
      response = Send(call);
    }
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(http::HeaderValue(response.headers, "Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(http::HeaderValue(response.headers, "Cache-Control"), "no-store");
    auto json = Json(response);
    EXPECT_TRUE(json.value("access_token", "").starts_with("ya29.")) << json;
    EXPECT_EQ(json.value("expires_in", 0), 3599);
    EXPECT_EQ(json.value("token_type", ""), "Bearer");
    EXPECT_FALSE(json.value("refresh_token", "").empty());
    EXPECT_EQ(json.value("scope", ""), "openid https://www.googleapis.com/auth/userinfo.email");
    auto claims = DecodeJwtClaims(json.value("id_token", ""));
    ASSERT_TRUE(claims.ok()) << claims.error().Text();
    EXPECT_EQ((*claims)["aud"], client.id);
    expected_log.push_back({"authorization_code", client.id, auth, 200});
  }
  EXPECT_EQ(emulator_->TokenRequests(), expected_log);
}

TEST_F(OAuthTest, CodeGrantRefusals) {
  constexpr char kRedirect[] = "http://127.0.0.1:5000/cb";
  const OAuthClient other = code_page();
  const std::string other_code = NewCode(other, CodePageUri());
  struct Case {
    const char* label;
    std::function<void(TokenCall&)> change;
    int status;
    const char* error;
    const char* client_auth;
    bool pkce = true;
  };
  auto form_auth = [](const std::string& secret) {
    return [secret](TokenCall& call) {
      call.form.insert(call.form.end(),
                       {{"client_id", call.basic->first}, {"client_secret", secret}});
      call.basic.reset();
    };
  };
  const Case cases[] = {
      {"wrong secret, Basic", [](TokenCall& c) { c.basic->second += "x"; }, 401, "invalid_client",
       "basic"},
      {"wrong secret, form", form_auth("GOCSPX-wrong"), 401, "invalid_client", "form"},
      {"other client's secret", [&](TokenCall& c) { c.basic->second = other.secret; }, 401,
       "invalid_client", "basic"},
      {"unknown client", [](TokenCall& c) { c.basic->first = "1-x.apps.googleusercontent.com"; },
       401, "invalid_client", "basic"},
      {"no client authentication",
       [](TokenCall& c) {
         c.form.emplace_back("client_id", c.basic->first);
         c.basic.reset();
       },
       401, "invalid_client", "none"},
      {"Basic and form secret at once",
       [](TokenCall& c) { c.form.emplace_back("client_secret", c.basic->second); }, 400,
       "invalid_request", "basic"},
      {"other redirect address", [&](TokenCall& c) { Set(c.form, "redirect_uri", kLoopback); }, 400,
       "invalid_grant", "basic"},
      {"no redirect address", [](TokenCall& c) { Drop(c.form, "redirect_uri"); }, 400,
       "invalid_request", "basic"},
      {"wrong verifier",
       [](TokenCall& c) { Set(c.form, "code_verifier", std::string(kVerifier) + "x"); }, 400,
       "invalid_grant", "basic"},
      {"no verifier", [](TokenCall& c) { Drop(c.form, "code_verifier"); }, 400, "invalid_grant",
       "basic"},
      {"verifier for a code without challenge", [](TokenCall&) {}, 400, "invalid_grant", "basic",
       false},
      {"code of another client", [&](TokenCall& c) { Set(c.form, "code", other_code); }, 400,
       "invalid_grant", "basic"},
      {"unknown code", [](TokenCall& c) { Set(c.form, "code", "4/0Anothing"); }, 400,
       "invalid_grant", "basic"},
      {"password grant", [](TokenCall& c) { Set(c.form, "grant_type", "password"); }, 400,
       "unsupported_grant_type", "basic"},
      {"JSON body", [](TokenCall& c) { c.content_type = "application/json"; }, 400,
       "invalid_request", "basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator_->ClearRequests();
    TokenCall call = CodeExchange(loopback(), NewCode(loopback(), kRedirect, c.pkce), kRedirect);
    c.change(call);
    auto response = Send(call);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(Json(response).value("error", ""), c.error) << response.body;
    auto log = emulator_->TokenRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].client_auth, c.client_auth);
    EXPECT_EQ(log[0].status, c.status);
  }

  // Without PKCE on either side the exchange goes through.
  auto plain = Send([&] {
    TokenCall call = CodeExchange(loopback(), NewCode(loopback(), kRedirect, false), kRedirect);
    Drop(call.form, "code_verifier");
    return call;
  }());
  EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(OAuthTest, CodeIsSingleUseAndItsReuseRevokesTheRefreshToken) {
  std::string code = NewCode(loopback(), kLoopback);
  auto first = Send(CodeExchange(loopback(), code, kLoopback));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string refresh_token = Json(first).value("refresh_token", "");

  auto again = Send(CodeExchange(loopback(), code, kLoopback));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Json(again).value("error", ""), "invalid_grant");
  auto refreshed = Send(RefreshCall(loopback(), refresh_token));
  EXPECT_EQ(refreshed.status, 400) << refreshed.body;
  EXPECT_EQ(Json(refreshed).value("error", ""), "invalid_grant");
}

TEST_F(OAuthTest, RefreshGrant) {
  auto tokens = SignIn();
  std::string refresh_token = tokens.value("refresh_token", "");
  ASSERT_FALSE(refresh_token.empty());
  emulator_->ClearRequests();

  auto response = Send(RefreshCall(loopback(), refresh_token));
  ASSERT_EQ(response.status, 200) << response.body;
  auto json = Json(response);
  EXPECT_FALSE(json.contains("refresh_token")) << json;
  EXPECT_NE(json.value("access_token", ""), tokens.value("access_token", ""));
  EXPECT_EQ(json.value("expires_in", 0), 3599);
  EXPECT_EQ(json.value("token_type", ""), "Bearer");
  auto claims = DecodeJwtClaims(json.value("id_token", ""));
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ((*claims)["aud"], loopback().id);
  EXPECT_EQ(emulator_->TokenRequests(),
            (std::vector<TokenRequest>{{"refresh_token", loopback().id, "basic", 200}}));

  struct Case {
    const char* label;
    TokenCall call;
    int status;
    const char* error;
  };
  TokenCall without_token = RefreshCall(loopback(), "");
  Drop(without_token.form, "refresh_token");
  const Case cases[] = {
      {"issued to another client", RefreshCall(code_page(), refresh_token), 400, "invalid_grant"},
      {"unknown token", RefreshCall(loopback(), refresh_token + "x"), 400, "invalid_grant"},
      {"no token", without_token, 400, "invalid_request"},
      {"wrong secret", RefreshCall({loopback().id, "GOCSPX-x"}, refresh_token), 401,
       "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = Send(c.call);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(Json(refused).value("error", ""), c.error);
  }

  Faults faults;
  faults.set_revoke_refresh_tokens(true);
  emulator_->SetFaults(faults);
  auto revoked = Send(RefreshCall(loopback(), refresh_token));
  EXPECT_EQ(revoked.status, 400);
  EXPECT_EQ(Json(revoked).value("error", ""), "invalid_grant");
  emulator_->SetFaults(Faults());
  EXPECT_EQ(Send(RefreshCall(loopback(), refresh_token)).status, 200);
}

// Whether `token` carries a valid RS256 signature by the key in `pem`.
bool SignatureVerifies(const std::string& token, const std::string& pem) {
  auto last_dot = token.rfind('.');
  auto signature = DecodeBase64Url(token.substr(last_dot + 1));
  if (!signature.ok()) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(),
                             reinterpret_cast<const unsigned char*>(token.data()), last_dot) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

class IdTokenTest : public OAuthTest {
 protected:
  IdTokenTest() {
    options_.user_email = "ada+build@example.org";
    options_.id_token_lifetime_seconds = 120;
  }
};

TEST_F(IdTokenTest, NamesTheUserAndTheClientAndIsSigned) {
  auto key = emulator_->IdTokenPublicKeyPem();
  ASSERT_TRUE(key.ok()) << key.error().Text();

  auto tokens = SignIn();
  auto refreshed = Json(Send(RefreshCall(loopback(), tokens.value("refresh_token", ""))));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  for (const auto& json : {tokens, refreshed}) {
    std::string token = json.value("id_token", "");
    auto header = nlohmann::json::parse(DecodeBase64Url(token.substr(0, token.find('.'))).value(),
                                        nullptr, false);
    EXPECT_EQ(header.value("alg", ""), "RS256");
    EXPECT_EQ(header.value("typ", ""), "JWT");
    EXPECT_EQ(header.value("kid", "").size(), 40u);
    auto claims = DecodeJwtClaims(token);
    ASSERT_TRUE(claims.ok()) << claims.error().Text();
    EXPECT_EQ(claims->value("iss", ""), emulator_->web_url());
    EXPECT_EQ(claims->value("aud", ""), loopback().id);
    EXPECT_EQ(claims->value("azp", ""), loopback().id);
    EXPECT_EQ(claims->value("email", ""), "ada+build@example.org");
    EXPECT_EQ(claims->value("email_verified", false), true);
    EXPECT_FALSE(claims->value("sub", "").empty());
    long long iat = claims->value("iat", 0LL);
    EXPECT_EQ(claims->value("exp", 0LL) - iat, 120);
    EXPECT_LE(std::llabs(iat - now), 60) << iat;
    EXPECT_TRUE(SignatureVerifies(token, *key));
    EXPECT_FALSE(SignatureVerifies(token + "A", *key));
  }
}

TEST_F(OAuthTest, TokenEndpointStatusSwitchThroughTheControlService) {
  std::string code = NewCode(loopback(), kLoopback);
  v1::Faults faults;
  faults.set_token_endpoint_status(503);
  google::protobuf::Empty empty;
  grpc::ClientContext set_context;
  ASSERT_TRUE(control_->SetFaults(&set_context, faults, &empty).ok());

  auto failed = Send(CodeExchange(loopback(), code, kLoopback));
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(Json(failed), nlohmann::json({{"error", "server_error"}}));

  // The failure spent nothing: once the switch is off the same code works.
  grpc::ClientContext clear_context;
  ASSERT_TRUE(control_->SetFaults(&clear_context, v1::Faults(), &empty).ok());
  EXPECT_EQ(Send(CodeExchange(loopback(), code, kLoopback)).status, 200);

  v1::TokenRequestLog log;
  grpc::ClientContext list_context;
  ASSERT_TRUE(control_->ListTokenRequests(&list_context, empty, &log).ok());
  ASSERT_EQ(log.requests_size(), 2);
  EXPECT_EQ(log.requests(0).grant_type(), "authorization_code");
  EXPECT_EQ(log.requests(0).client_id(), loopback().id);
  EXPECT_EQ(log.requests(0).client_auth(), "basic");
  EXPECT_EQ(log.requests(0).status(), 503);
  EXPECT_EQ(log.requests(1).status(), 200);
}

TEST_F(OAuthTest, CodePageShowsTheCodeOfTheChooser) {
  auto chooser = Authorize(AuthForm(code_page(), CodePageUri()));
  ASSERT_EQ(chooser.status, 302) << chooser.body;
  std::string location = http::HeaderValue(chooser.headers, "Location");
  std::string code = LocationQuery(location)["code"];
  auto page = WebGet(*emulator_, location.substr(emulator_->web_url().size()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(">" + code + "<"), std::string::npos) << page.body;
  EXPECT_EQ(Send(CodeExchange(code_page(), code, CodePageUri())).status, 200);
}

TEST_F(OAuthTest, WebPages) {
  struct Case {
    const char* label;
    std::string method;
    std::string target;
    int status;
    std::string body_part;
  };
  const Case cases[] = {
      {"landing page", "GET", "/", 200, "signed in"},
      {"code page escapes the code", "GET", "/authcode.html?code=4%2F0A%3Cb%3E%26%22", 200,
       "4/0A&lt;b&gt;&amp;&quot;"},
      {"code page without a code", "GET", "/authcode.html", 400, "Error 400"},
      {"code page with an error", "GET", "/authcode.html?error=access_denied", 400,
       "access_denied"},
      {"token endpoint by GET", "GET", "/token", 405, "invalid_request"},
      {"chooser by POST", "POST", kChooser, 405, "Error 405"},
      {"unknown page", "GET", "/nowhere", 404, "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = WebSend(*emulator_, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.body_part), std::string::npos) << response.body;
  }
}

// Expiry needs a clock the test moves, so the provider is driven directly.
TEST(OAuthProviderTest, CodesLiveTenMinutes) {
  Gate gate;
  auto now = std::chrono::system_clock::now();
  OAuthSettings settings;
  settings.accounts_url = "https://127.0.0.1:1";
  settings.code_page_redirect_uri = "https://127.0.0.1:1/authcode.html";
  settings.user_email = "builder@acme.example";
  settings.clock = [&now] { return now; };
  auto provider = OAuthProvider::Make(settings, gate);
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  const OAuthClient& client = (*provider)->loopback_client();

  struct Case {
    const char* label;
    std::chrono::seconds age;
    int status;
  };
  const Case cases[] = {
      {"fresh", std::chrono::seconds(0), 200},
      {"at ten minutes", std::chrono::minutes(10), 200},
      {"past ten minutes", std::chrono::minutes(10) + std::chrono::seconds(1), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::ServerRequest authorize;
    authorize.method = "GET";
    authorize.path = kChooser;
    authorize.query = http::FormEncode({{"response_type", "code"},
                                        {"client_id", client.id},
                                        {"redirect_uri", kLoopback},
                                        {"scope", "openid"}});
    auto redirect = (*provider)->Authorize(authorize);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    std::string code = LocationQuery(http::HeaderValue(redirect.headers, "Location"))["code"];
    auto issued = now;
    now += c.age;
    http::ServerRequest token;
    token.method = "POST";
    token.path = "/token";
    token.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    token.body = http::FormEncode({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", kLoopback},
                                   {"client_id", client.id},
                                   {"client_secret", client.secret}});
    auto answer = (*provider)->Token(token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (answer.status == 200) {
      auto json = nlohmann::json::parse(answer.body);
      auto claims = DecodeJwtClaims(json.value("id_token", ""));
      ASSERT_TRUE(claims.ok());
      EXPECT_EQ(claims->value("iat", 0LL),
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    now = issued;
  }
}

TEST(OAuthProviderTest, LoopbackRedirectAddresses) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:8085", true},
      {"http://localhost", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1:65535/a/b", true},
      {"http://[::1]:8085/cb", true},
      {"https://localhost:8085", false},
      {"http://localhost.evil.example:8085", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80x", false},
      {"http://localhost:8085/?a=b", false},
      {"http://localhost:8085/#top", false},
      {"http://localhost:8085/a b", false},
      {"http://user@localhost:8085", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackRedirectUri(c.uri), c.allowed) << c.uri;
  }
}

}  // namespace
}  // namespace vyra::emulator::testing
