#ifndef VYRA_AUTH_AUTH_H_
#define VYRA_AUTH_AUTH_H_

// Signing in with Google: the browser sign-in through a loopback listener, the
// sign-in with a pasted code, the refresh of stored tokens, and the sign-in
// state the pre-run gate asks about. Every token lives in the settings store.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "http/client.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/context.h"
#include "util/environment.h"
#include "util/error.h"

namespace vyra::auth {

// One OAuth client of the program: its identifier and secret.
struct OAuthClient {
  std::string id;
  std::string secret;
};

// Where the sign-in goes and with which clients; from the build settings in
// the program, pointed at local peers in tests.
struct AuthSettings {
  std::string accounts_url;  // base address of the authorization endpoint
  std::string token_url;     // base address of the token endpoint ("/token" is added)
  std::string issuer;        // the "iss" every identity token must carry
  OAuthClient loopback_client;
  OAuthClient codepage_client;
  std::string cli_web_url;         // hosts the sign-in code page "/authcode.html"
  std::string public_website_url;  // where the browser goes after the sign-in
  std::string csr_ssh_host;
  std::string home_dir;
  // Trusted roots and proxies for the token endpoint.
  http::ClientOptions http;
  // The loopback listener's port; 0 picks a free one (tests).
  int listener_port = 8085;
  // Opens a page in the user's browser; an error means the page may not be
  // open, and the address is shown instead.
  std::function<Error(std::string_view url)> open_browser;
  // How long the browser sign-in waits for the callback.
  std::chrono::seconds sign_in_wait = std::chrono::minutes(5);
  std::function<std::chrono::system_clock::time_point()> now;
};

AuthSettings AuthSettingsFromBuild(const settings::BuildSettings& build, const Environment& env,
                                   const std::string& home_dir);

// The redirect address of the loopback client for a listener on `port`.
std::string LoopbackRedirectUriFor(int port);

// The issuer of the default provider; its identity tokens may also name it
// without the scheme.
inline constexpr char kDefaultIssuer[] = "https://accounts.google.com";

// The token endpoint's answer to a grant.
struct TokenResponse {
  std::string access_token;
  // Empty when the answer has none.
  std::string refresh_token;
  std::string id_token;
};

// Reads the token endpoint's answer to a code grant; an answer without an
// access token or without an identity token is an error.
Result<TokenResponse> DecodeGrantResponse(const std::string& body);

// The tokens of the answer to a refresh: the access and identity tokens, both
// required, and the refresh token only when the answer has one.
struct RefreshedTokens {
  std::string access_token;
  std::string id_token;
  std::optional<std::string> refresh_token;
};
Result<RefreshedTokens> DecodeRefreshResponse(const std::string& body);

// What a new identity token must say about itself.
struct IdTokenExpectation {
  std::string issuer;
  std::string client_id;
  std::chrono::system_clock::time_point now;
};

// Checks an identity token straight from the token endpoint, as OpenID Connect
// Core 1.0 (3.1.3.7) asks of a client that got it over TLS without checking
// its signature: the issuer, our client among the audiences (and as "azp"
// when there are several), an expiry still ahead, and an e-mail address,
// which git's configuration and the SSH addresses need. The error says what
// is wrong, without a prefix; peer values in it are printable.
Error CheckIdentityToken(const std::string& id_token, const IdTokenExpectation& expected);

// Refuses a new identity token whose e-mail claim is not a plain address.
Error CheckIdentityEmail(const std::string& id_token);

// The "error" and "error_description" of a token endpoint's refusal, made
// printable ("invalid_grant: the code has expired"); empty when the body
// carries no "error".
std::string ProviderError(const std::string& body);

class Auth {
 public:
  Auth(settings::Config& config, console::Console& console, AuthSettings settings);

  // Whether an identity token is stored. The context is not used.
  bool HasLoggedIn(const Context& ctx) const;
  // Whether the stored identity token has not expired. Claims that cannot be
  // read are reported on standard output and count as expired.
  bool IsLoggedIn(const Context& ctx) const;
  // Browser sign-in with the loopback client; stores the three tokens and
  // adds the git rewrite.
  Error LogIn(const Context& ctx);
  // Sign-in with the code-page client and a pasted code; same results.
  Error LogInNoBrowser(const Context& ctx);
  // Renews the tokens with the client that issued the stored identity token;
  // cancelling `ctx` ends the call to the token endpoint. Without a stored
  // refresh token no call is made. Nothing is stored unless the whole answer
  // passes. An unreachable endpoint is a kUnavailable error; any other error
  // is a one-line reason for the user.
  Error Refresh(const Context& ctx);

  // The authorization-code grant at the token endpoint: client credentials as
  // HTTP Basic first and as form fields only when the endpoint refused the
  // client authentication (401 or "invalid_client"). Any other refusal ends
  // the exchange: a code sent twice can make a provider revoke what it issued
  // for it.
  Result<TokenResponse> ExchangeCode(const Context& ctx, const std::string& code,
                                     const OAuthClient& client, const std::string& redirect_uri,
                                     const std::string& code_verifier) const;

 private:
  // Checks the whole answer, then stores it and adds the git rewrite.
  Error StoreAndConfigureGit(const TokenResponse& token, const OAuthClient& client);

  settings::Config& config_;
  console::Console& console_;
  AuthSettings settings_;
};

Auth NewAuth(settings::Config& config, console::Console& console, AuthSettings settings);

}  // namespace vyra::auth

#endif  // VYRA_AUTH_AUTH_H_
