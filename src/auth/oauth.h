#ifndef VYRA_AUTH_OAUTH_H_
#define VYRA_AUTH_OAUTH_H_

// The pieces of the Google sign-in that need no network: the sign-in state of
// the stored identity token, the audience that tells which client made it,
// the authorization addresses with their state and PKCE challenge, the
// callback the browser brings back, and the git URL rewrite.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vyra::auth {

// Scopes as they appear in an authorization address: "openid", an encoded
// blank, and the e-mail scope address left as it is.
inline constexpr char kScopes[] = "openid%20https://www.googleapis.com/auth/userinfo.email";
inline constexpr int kLoopbackPort = 8085;

// Whether an identity token is stored: neither empty nor "<nil>".
bool HasLoggedIn(const std::string& id_token);

// The outcome of reading the expiry of a stored identity token.
struct LoginState {
  bool current = false;
  // Set when the token's claims could not be read; the caller prints it.
  std::optional<std::string> problem;
};

// Whether the token is stored and its "exp" is not earlier than `now` in
// whole seconds. A token without readable claims or a numeric "exp" counts as
// expired.
LoginState CheckLoggedIn(const std::string& id_token, std::chrono::system_clock::time_point now);

// The audiences of an identity token: its "aud" claim, a string or an array
// of strings (empty when absent). "invalid id_token" unless the token has
// three dot-separated parts; decoding and parsing errors as they come.
Result<std::vector<std::string>> GetAudiencesFromIdToken(const std::string& id_token);

// The same read from claims already decoded.
Result<std::vector<std::string>> AudiencesOf(const nlohmann::json& claims);

// A fresh proof key (RFC 7636): a random verifier and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce NewPkce();
std::string PkceChallenge(std::string_view verifier);

// A fresh unguessable value that ties a callback to the sign-in that asked
// for it.
std::string NewState();

// The account-chooser address of the browser sign-in: the published query
// in its order, then the state and the proof-key challenge.
std::string BrowserSignInUrl(const std::string& accounts_url, const std::string& client_id,
                             const std::string& redirect_uri, const std::string& state,
                             const std::string& challenge);

// The address the user opens by hand in the sign-in with a pasted code.
std::string NoBrowserSignInUrl(const std::string& accounts_url, const std::string& client_id,
                               const std::string& redirect_uri, const std::string& state,
                               const std::string& challenge);

// The redirect address of the loopback client: plain HTTP to the loopback
// host on the listener's port, no path.
std::string LoopbackRedirectUri();

// What a sign-in callback carried.
struct Callback {
  std::string code;
  std::string state;
  std::string error;
  bool has_state = false;
};

// Reads the query of a callback target ("/?code=...&state=..." or a whole
// address). Values are percent-decoded; the first value of each name counts.
Callback ParseCallback(std::string_view target);

// What the user pasted in the sign-in with a code: the bare code, or the
// whole address of the code page with its query. A pasted address must carry
// the expected state; an "error" in it fails the sign-in.
Result<std::string> CodeFromPastedText(std::string_view pasted, const std::string& expected_state);

// The two lines that make git reach the source repositories over SSH as the
// signed-in user; no line break at the end.
std::string GitConfigBlock(const std::string& email, const std::string& ssh_host);

// Appends a line break and the block to ~/.gitconfig unless the file holds
// it already; the file is created with mode 0644 when missing.
Error UpdateGitConfig(const std::string& home_dir, const std::string& email,
                      const std::string& ssh_host);

}  // namespace vyra::auth

#endif  // VYRA_AUTH_OAUTH_H_
