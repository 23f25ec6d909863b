#ifndef VYRA_EMULATOR_OAUTH_PROVIDER_H_
#define VYRA_EMULATOR_OAUTH_PROVIDER_H_

// The sign-in service: the authorization endpoint with its account chooser,
// which approves the configured user at once, and the token endpoint for the
// authorization-code and refresh grants (RFC 6749, PKCE per RFC 7636), with
// two registered clients.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "emulator/emulator.h"
#include "emulator/gate.h"
#include "emulator/jwt_signer.h"
#include "http/server.h"

namespace vyra::emulator {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct OAuthSettings {
  // "https://127.0.0.1:PORT": the issuer of the identity tokens.
  std::string accounts_url;
  // The only redirect address of the code-page client.
  std::string code_page_redirect_uri;
  std::string user_email;
  int id_token_lifetime_seconds = 3600;
  // Tests of expiry replace the system clock.
  Clock clock;
};

// Whether the loopback client may redirect to `uri`: plain HTTP to localhost,
// 127.0.0.1 or [::1], any port, any path, no query or fragment.
bool IsLoopbackRedirectUri(std::string_view uri);

// How long an authorization code can be exchanged after it is issued.
inline constexpr std::chrono::minutes kCodeLifetime{10};
inline constexpr int kAccessTokenSeconds = 3599;

class OAuthProvider {
 public:
  // Makes both clients; the signing key is made in the background, so a start
  // does not wait for an RSA key generation. The gate supplies the fault
  // switches and keeps the token request log.
  static Result<std::unique_ptr<OAuthProvider>> Make(OAuthSettings settings, Gate& gate);

  const OAuthClient& loopback_client() const { return loopback_; }
  const OAuthClient& code_page_client() const { return code_page_; }
  Result<std::string> SigningPublicKeyPem() const;

  // GET /o/oauth2/auth and its account chooser.
  http::ServerResponse Authorize(const http::ServerRequest& request);
  // POST /token.
  http::ServerResponse Token(const http::ServerRequest& request);

 private:
  struct CodeGrant {
    std::string client_id;
    std::string redirect_uri;
    std::string code_challenge;
    std::string scope;
    std::chrono::system_clock::time_point issued;
    bool used = false;
    // The refresh token the code was exchanged for; revoked when the code
    // comes back a second time (RFC 6749 section 4.1.2).
    std::string refresh_token;
  };
  struct RefreshGrant {
    std::string client_id;
    std::string scope;
    bool revoked = false;
  };
  // An answer of the token endpoint before it is logged.
  struct TokenAnswer {
    int status;
    nlohmann::json body;
  };
  // The authenticated client and how it authenticated, or the answer that
  // refuses it.
  struct ClientAuth {
    std::string client_id;
    std::string method = "none";
    bool ok = false;
    std::string failure;  // error_description when !ok
    int failure_status = 401;
    std::string failure_code = "invalid_client";
  };

  OAuthProvider(OAuthSettings settings, Gate& gate) : settings_(std::move(settings)), gate_(gate) {}

  const OAuthClient* FindClient(std::string_view id) const;
  bool RedirectAllowed(const OAuthClient& client, std::string_view uri) const;
  ClientAuth Authenticate(const http::ServerRequest& request,
                          const std::map<std::string, std::string>& form) const;
  TokenAnswer CodeGrantAnswer(const std::string& client_id,
                              const std::map<std::string, std::string>& form);
  TokenAnswer RefreshGrantAnswer(const std::string& client_id,
                                 const std::map<std::string, std::string>& form);
  // access_token, expires_in, scope, token_type and id_token for a grant.
  Result<nlohmann::json> IssueTokens(const std::string& client_id, const std::string& scope);

  OAuthSettings settings_;
  Gate& gate_;
  OAuthClient loopback_;
  OAuthClient code_page_;
  std::shared_future<Result<std::shared_ptr<JwtSigner>>> signer_;

  std::mutex mutex_;
  std::map<std::string, CodeGrant> codes_;
  std::map<std::string, RefreshGrant> refresh_tokens_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_OAUTH_PROVIDER_H_
