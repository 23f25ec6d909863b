/*
 * Plays an OAuth 2.0 and OpenID Connect provider for two clients that Make generates at random.
 * Authorize checks a sign-in request, approves it without asking and redirects with a code stored
 * in codes_; Token authenticates the client and trades that code, or a refresh token, for new
 * tokens. mutex_ guards codes_ and refresh_tokens_, which carry the state from one request to the
 * next. The signing key is made on a thread of its own, so the first use of signer_ may have to
 * wait. The gate supplies injected faults and records what the token endpoint was asked.
 */
#include "emulator/oauth_provider.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <vector>

#include "emulator/html.h"
#include "emulator/random_text.h"
#include "http/client.h"
#include "util/base64.h"

namespace vyra::emulator {
namespace {

using Params = std::map<std::string, std::string>;

constexpr char kIdSuffix[] = ".apps.googleusercontent.com";
// Shared by the injected revocation and by tokens that are unknown or really revoked, so a client
// sees the same answer in these cases.
constexpr char kRevoked[] = "Token has been expired or revoked.";

// The parameters of a query or form body; a name given twice is refused
// (RFC 6749 section 3.1), so no check can be passed by a second copy.
Result<Params> ParseParams(std::string_view text) {
  auto pairs = http::ParseQuery(text);
  if (!pairs) return pairs.error();
  Params params;
  for (auto& [name, value] : *pairs) {
    // emplace leaves an existing entry untouched and reports false, which is how a repeated name
    // is noticed.
    if (!params.emplace(name, value).second) return Errorf("parameter {} is given twice", name);
  }
  return params;
}

// Null means the parameter is absent, which callers tell apart from present but empty. The pointer
// leads into params and is valid only as long as the map is.
const std::string* Find(const Params& params, const std::string& name) {
  auto found = params.find(name);
  return found == params.end() ? nullptr : &found->second;
}

// The casts matter because std::tolower is undefined for negative values, which a plain char can
// hold.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares secrets in time that does not depend on where they differ.
bool SecretEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths have to be
  // compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the 32 raw digest bytes, not hex, so callers can encode them or cut them in half. A
// failed hash gives an empty string.
std::string Sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// RFC 7636 section 4.1: 43 to 128 unreserved characters. An S256 challenge
// is a base64url SHA-256 digest, 43 characters.
bool IsUnreserved(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}
bool IsVerifier(std::string_view text) {
  return text.size() >= 43 && text.size() <= 128 && IsUnreserved(text);
}
bool IsS256Challenge(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return kBase64UrlChars.find(c) != std::string_view::npos;
         });
}

// Runs of spaces yield no empty parts: "openid  email" gives {"openid", "email"}, and an empty
// scope gives an empty list.
std::vector<std::string> SplitScope(std::string_view scope) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < scope.size()) {
    std::size_t end = scope.find(' ', at);
    if (end == std::string_view::npos) end = scope.size();
    if (end > at) parts.emplace_back(scope.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// "user:password" of a Basic header, each side form-decoded as RFC 6749
// section 2.3.1 has clients encode them.
struct BasicCredentials {
  std::string id;
  std::string secret;
};
Result<BasicCredentials> ParseBasic(std::string_view encoded) {
  std::string url_alphabet(encoded);
  // Basic credentials use the standard base64 alphabet while the decoder takes the URL one, so "+"
  // and "/" are translated. "-" and "_" are refused because after the translation they could not
  // be told from converted characters.
  for (char& c : url_alphabet) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '-' || c == '_') {
      return Errorf("the credentials are not base64");
    }
  }
  auto decoded = DecodeBase64Url(url_alphabet);
  if (!decoded) return Errorf("the credentials are not base64");
  // The split comes before the unescaping, so an encoded colon stays inside its side: "a%3Ab:c" is
  // the id "a:b" with the secret "c". A further literal colon belongs to the secret.
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return Errorf("the credentials have no colon");
  auto id = http::QueryUnescape(decoded->substr(0, colon));
  auto secret = http::QueryUnescape(decoded->substr(colon + 1));
  if (!id || !secret) return Errorf("the credentials are not form-encoded");
  return BasicCredentials{*id, *secret};
}

// The token endpoint's answers carry credentials, so the headers tell caches to keep no copy.
http::ServerResponse JsonResponse(int status, const nlohmann::json& body) {
  http::ServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Pragma", "no-cache"}};
  response.body = body.dump(2) + "\n";
  return response;
}

nlohmann::json ErrorBody(std::string_view code, std::string_view description) {
  return {{"error", code}, {"error_description", description}};
}

// A stable numeric subject for an e-mail address, 21 digits as the accounts
// service spells them.
std::string SubjectFor(const std::string& email) {
  std::string digest = Sha256(email);
  // The fixed leading 1 keeps the number from starting with zero. Twenty digits follow, one from
  // each of the first twenty digest bytes: a byte of 171 gives 171 % 10, the digit 1. The same
  // address therefore has the same subject after a restart.
  std::string sub = "1";
  for (std::size_t i = 0; sub.size() < 21; ++i) {
    sub += static_cast<char>('0' + static_cast<unsigned char>(digest[i % digest.size()]) % 10);
  }
  return sub;
}

// Both random parts must succeed before the client is put together, so a half-filled OAuthClient
// is never returned. The caller passes the project number, which lets two clients share it.
Result<OAuthClient> NewClient(const std::string& project_number) {
  auto id = RandomText(32, kLowerAlnum);
  auto secret = RandomText(28, kBase64UrlChars);
  if (!id) return id.error();
  if (!secret) return secret.error();
  return OAuthClient{project_number + "-" + *id + kIdSuffix, "GOCSPX-" + *secret};
}

}  // namespace

bool IsLoopbackRedirectUri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return false;
  uri.remove_prefix(kScheme.size());
  std::string_view authority = uri.substr(0, uri.find('/'));
  std::string_view path = uri.substr(authority.size());
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  // In "[::1]" the last colon is part of the address and a "]" follows it, so there is no port; in
  // "[::1]:8085" the last colon comes after the bracket and does start one.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    int number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A colon must be followed by a complete number from 1 to 65535, so "localhost:" and
    // "localhost:80a" are refused.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
      return false;
    }
  }
  // The whole host has to match, so a longer name that merely begins with "localhost" fails, as
  // does one with user information before it.
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  // The code and state are appended as the query, so the address must have
  // none of its own; spaces and controls would not survive the redirect.
  return std::none_of(path.begin(), path.end(), [](char c) {
    return c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

Result<std::unique_ptr<OAuthProvider>> OAuthProvider::Make(OAuthSettings settings, Gate& gate) {
  // Code expiry and the times in identity tokens both read settings_.clock, so a substituted clock
  // moves them together.
  if (!settings.clock) settings.clock = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<OAuthProvider> provider(new OAuthProvider(std::move(settings), gate));
  // Both clients belong to one project, as the real pair does.
  auto first = RandomText(1, "123456789");
  // The first digit comes from 1 to 9 and eleven more follow, so the project number has twelve
  // digits and no leading zero.
  auto rest = RandomText(11, kDigits);
  if (!first) return first.error();
  if (!rest) return rest.error();
  auto loopback = NewClient(*first + *rest);
  auto code_page = NewClient(*first + *rest);
  if (!loopback) return loopback.error();
  if (!code_page) return code_page.error();
  provider->loopback_ = *loopback;
  provider->code_page_ = *code_page;
  try {
    // Generating the key in the background lets Make return without waiting for it. The shared
    // future can be read many times and from several threads, and a failed generation is kept in
    // it as an error that appears when the signer is first needed. A future from std::async waits
    // for its task when the last copy is destroyed, so dropping the provider early still waits for
    // the key.
    provider->signer_ = std::async(std::launch::async, []() -> Result<std::shared_ptr<JwtSigner>> {
                          auto signer = JwtSigner::Make();
                          if (!signer) return signer.error();
                          return std::shared_ptr<JwtSigner>(std::move(*signer));
                        }).share();
  } catch (const std::system_error& error) {
    return Errorf("starting the signing key generation: {}", error.what());
  }
  return provider;
}

// Blocks until key generation has finished, and returns its error if it failed.
Result<std::string> OAuthProvider::SigningPublicKeyPem() const {
  const auto& signer = signer_.get();
  if (!signer) return signer.error();
  return (*signer)->public_key_pem();
}

// The result points at a member of this provider, and RedirectAllowed depends on that address.
const OAuthClient* OAuthProvider::FindClient(std::string_view id) const {
  if (id == loopback_.id) return &loopback_;
  if (id == code_page_.id) return &code_page_;
  return nullptr;
}

bool OAuthProvider::RedirectAllowed(const OAuthClient& client, std::string_view uri) const {
  // Clients are told apart by address, not by id, so the argument must be the object FindClient
  // returned; a copy of loopback_ would be held to the code page's rule. The loopback client may
  // use any port and path, the other one only its exact configured address.
  if (&client == &loopback_) return IsLoopbackRedirectUri(uri);
  return uri == settings_.code_page_redirect_uri;
}

// Checks the request in order of what later checks depend on: the client first, then its redirect
// address, then the rest. A code is created only after they have passed, so a refused request
// leaves no state behind.
http::ServerResponse OAuthProvider::Authorize(const http::ServerRequest& request) {
  if (request.method != "GET") {
    auto page = ErrorPage(405, "invalid_request", "The sign-in page is opened with GET.");
    page.headers.emplace_back("Allow", "GET");
    return page;
  }
  auto params = ParseParams(request.query);
  if (!params) return ErrorPage(400, "invalid_request", params.error().Text());
  const std::string* client_id = Find(*params, "client_id");
  if (client_id == nullptr) {
    return ErrorPage(400, "invalid_request", "Missing required parameter: client_id");
  }
  const OAuthClient* client = FindClient(*client_id);
  if (client == nullptr) return ErrorPage(401, "invalid_client", "The OAuth client was not found.");
  // Until the redirect address is known to be the client's, every refusal is
  // a page here: an error sent to an unchecked address would leak to it.
  const std::string* redirect_uri = Find(*params, "redirect_uri");
  if (redirect_uri == nullptr) {
    return ErrorPage(400, "invalid_request", "Missing required parameter: redirect_uri");
  }
  if (!RedirectAllowed(*client, *redirect_uri)) {
    return ErrorPage(400, "redirect_uri_mismatch",
                     "The redirect_uri " + *redirect_uri + " is not registered for this client.");
  }
  const std::string* response_type = Find(*params, "response_type");
  // The remaining refusals are shown as pages too, rather than sent to the redirect address.
  if (response_type == nullptr || *response_type != "code") {
    return ErrorPage(400, "invalid_request", "response_type must be code.");
  }
  const std::string* scope = Find(*params, "scope");
  std::vector<std::string> scopes =
      scope == nullptr ? std::vector<std::string>{} : SplitScope(*scope);
  if (std::find(scopes.begin(), scopes.end(), "openid") == scopes.end()) {
    return ErrorPage(400, "invalid_request", "The scope must include openid.");
  }
  const std::string* challenge = Find(*params, "code_challenge");
  const std::string* method = Find(*params, "code_challenge_method");
  // The challenge is optional, but sending either parameter requires a valid pair. A challenge
  // without a method is refused as well, since only S256 is accepted.
  if (challenge != nullptr || method != nullptr) {
    if (challenge == nullptr) {
      return ErrorPage(400, "invalid_request", "code_challenge_method without code_challenge.");
    }
    if (method == nullptr || *method != "S256") {
      return ErrorPage(400, "invalid_request", "code_challenge_method must be S256.");
    }
    if (!IsS256Challenge(*challenge)) {
      return ErrorPage(400, "invalid_request", "code_challenge is not an S256 challenge.");
    }
  }

  auto random = RandomText(71, kBase64UrlChars);
  if (!random) return ErrorPage(500, "server_error", random.error().Text());
  // Codes carry a slash, as the real ones do, so clients must decode them.
  std::string code = "4/0A" + *random;
  // Joining the split parts again stores the scope with single spaces, and that form is what the
  // redirect and the token answers report.
  std::string joined_scope;
  for (const auto& part : scopes) joined_scope += (joined_scope.empty() ? "" : " ") + part;
  {
    std::lock_guard lock(mutex_);
    auto now = settings_.clock();
    // Expired codes are cleared out on each successful authorization, which keeps the map from
    // growing without end. Used codes stay until they expire, so that a second use can still be
    // recognised in CodeGrantAnswer.
    std::erase_if(codes_,
                  [&](const auto& entry) { return now - entry.second.issued > kCodeLifetime; });
    CodeGrant& grant = codes_[code];
    grant.client_id = client->id;
    grant.redirect_uri = *redirect_uri;
    // An empty string records that no challenge was sent. It cannot be confused with a real one,
    // since IsS256Challenge demands 43 characters.
    grant.code_challenge = challenge == nullptr ? "" : *challenge;
    grant.scope = joined_scope;
    grant.issued = now;
  }
  std::vector<std::pair<std::string, std::string>> query = {{"code", code}};
  // The state goes back unchanged, and only if the client sent one, so that it can match the
  // answer to its request.
  if (const std::string* state = Find(*params, "state")) query.emplace_back("state", *state);
  query.emplace_back("scope", joined_scope);
  // Adding a bare "?" works for loopback addresses because IsLoopbackRedirectUri has refused those
  // with a query or fragment.
  std::string location = *redirect_uri + "?" + http::FormEncode(query);
  // The page is for a browser that does not follow the redirect. The address needs escaping in the
  // link because its parameters are joined with "&".
  http::ServerResponse response =
      HtmlPage(302, "Signed in",
               "<p>Signed in as " + HtmlEscape(settings_.user_email) + ". <a href=\"" +
                   HtmlEscape(location) + "\">Continue</a></p>");
  response.headers.emplace_back("Location", location);
  return response;
}

// Handles one token request. What is known about the client and grant goes into the record first,
// then the checks run in a fixed order: injected fault, form, client authentication, grant type.
http::ServerResponse OAuthProvider::Token(const http::ServerRequest& request) {
  TokenRequest record;
  // Every return goes through this lambda, so the gate gets one record per request with the status
  // that was sent. It captures record by reference; a field must be filled before the call to be
  // recorded.
  auto answer = [&](int status, const nlohmann::json& body) {
    record.status = status;
    gate_.RecordTokenRequest(record);
    return JsonResponse(status, body);
  };
  if (request.method != "POST") {
    record.client_auth = "none";
    auto response = answer(405, ErrorBody("invalid_request", "The token endpoint takes POST."));
    response.headers.emplace_back("Allow", "POST");
    return response;
  }
  std::string content_type = http::HeaderValue(request.headers, "Content-Type");
  // Parameters are cut off and trailing spaces dropped, so "application/x-www-form-urlencoded ;
  // charset=utf-8" still counts as a form.
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.back() == ' ') content_type.pop_back();
  bool is_form = EqualsIgnoringCase(content_type, "application/x-www-form-urlencoded");
  // A bad form is kept as an error instead of being answered here, so the request is still
  // recorded with its client and an injected fault still takes precedence.
  Result<Params> form = is_form ? ParseParams(request.body)
                                : Result<Params>(Errorf("the body must be a form "
                                                        "(application/x-www-form-urlencoded)"));
  // fields is a reference and needs a map to bind to when there is no form; a static one outlives
  // the call.
  static const Params kNoParams;
  const Params& fields = form ? *form : kNoParams;
  if (const std::string* grant_type = Find(fields, "grant_type")) record.grant_type = *grant_type;
  ClientAuth auth = Authenticate(request, fields);
  record.client_id = auth.client_id;
  record.client_auth = auth.method;

  Faults faults = gate_.faults();
  // Zero means no fault. Any other value replaces the normal answer, and one outside 100 to 599 is
  // sent as 500 because it would not be a usable HTTP status.
  if (faults.token_endpoint_status() != 0) {
    int status = faults.token_endpoint_status();
    if (status < 100 || status > 599) status = 500;
    return answer(status, {{"error", "server_error"}});
  }
  if (!form) return answer(400, ErrorBody("invalid_request", form.error().Text()));
  if (!auth.ok) {
    auto response = answer(auth.failure_status, ErrorBody(auth.failure_code, auth.failure));
    // A 401 names the scheme to use only when the client tried the Authorization header; form
    // clients get just the JSON error.
    if (auth.failure_status == 401 && auth.method == "basic") {
      response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"token\"");
    }
    return response;
  }
  // A missing grant_type and an empty one end up the same in the record and get the same answer.
  if (record.grant_type.empty()) {
    return answer(400, ErrorBody("invalid_request", "Missing required parameter: grant_type"));
  }
  // Starts out as the refusal, which stands unless one of the two supported grants replaces it.
  TokenAnswer result{
      400, ErrorBody("unsupported_grant_type", "Invalid grant_type: " + record.grant_type)};
  if (record.grant_type == "authorization_code") {
    result = CodeGrantAnswer(auth.client_id, fields);
  } else if (record.grant_type == "refresh_token") {
    result = RefreshGrantAnswer(auth.client_id, fields);
  }
  return answer(result.status, result.body);
}

// Takes the credentials from the Authorization header or, without one, from the form. It returns
// early with ok unset and the reason in failure; method and client_id are filled in as soon as
// they are known, so that Token can record failed attempts too.
OAuthProvider::ClientAuth OAuthProvider::Authenticate(const http::ServerRequest& request,
                                                      const Params& form) const {
  ClientAuth auth;
  const std::string* form_id = Find(form, "client_id");
  const std::string* form_secret = Find(form, "client_secret");
  std::string secret;
  std::string header = http::HeaderValue(request.headers, "Authorization");
  if (!header.empty()) {
    auth.method = "basic";
    std::size_t space = header.find(' ');
    if (space == std::string::npos || !EqualsIgnoringCase(header.substr(0, space), "Basic")) {
      auth.failure = "The Authorization header must use the Basic scheme.";
      return auth;
    }
    std::string_view encoded = std::string_view(header).substr(space + 1);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    auto credentials = ParseBasic(encoded);
    if (!credentials) {
      auth.failure = "Malformed Basic credentials: " + credentials.error().Text();
      return auth;
    }
    // Set before the checks below, so a refused request is still recorded under the id it claimed.
    auth.client_id = credentials->id;
    secret = credentials->secret;
    // RFC 6749 section 2.3: one authentication method per request.
    if (form_secret != nullptr) {
      auth.failure_status = 400;
      auth.failure_code = "invalid_request";
      auth.failure = "The client authenticated both with Basic and with client_secret.";
      return auth;
    }
    // Repeating the id in the form is allowed as long as it agrees with the header.
    if (form_id != nullptr && *form_id != auth.client_id) {
      auth.failure_status = 400;
      auth.failure_code = "invalid_request";
      auth.failure = "client_id differs from the Basic credentials.";
      return auth;
    }
  } else {
    if (form_id != nullptr) auth.client_id = *form_id;
    if (form_secret == nullptr) {
      auth.failure = "Client authentication is required.";
      return auth;
    }
    auth.method = "form";
    secret = *form_secret;
  }
  const OAuthClient* client = FindClient(auth.client_id);
  // An unknown client and a wrong secret get the same answer, so it does not tell which of them
  // was wrong.
  if (client == nullptr || !SecretEquals(secret, client->secret)) {
    auth.failure = "Unauthorized";
    return auth;
  }
  auth.ok = true;
  return auth;
}

// Exchanges a code for tokens. Missing parameters are refused before the code is looked up, so
// such a request does not spend it.
OAuthProvider::TokenAnswer OAuthProvider::CodeGrantAnswer(const std::string& client_id,
                                                          const Params& form) {
  const std::string* code = Find(form, "code");
  const std::string* redirect_uri = Find(form, "redirect_uri");
  const std::string* verifier = Find(form, "code_verifier");
  if (code == nullptr) {
    return {400, ErrorBody("invalid_request", "Missing required parameter: code")};
  }
  if (redirect_uri == nullptr) {
    return {400, ErrorBody("invalid_request", "Missing required parameter: redirect_uri")};
  }
  auto invalid_grant = [](std::string_view description) {
    return TokenAnswer{400, ErrorBody("invalid_grant", description)};
  };
  // Held to the end, so looking up the code, marking it used and storing the refresh token are one
  // step and two requests cannot both redeem the code. IssueTokens does not take mutex_; if it
  // did, this would deadlock.
  std::lock_guard lock(mutex_);
  auto found = codes_.find(*code);
  if (found == codes_.end()) return invalid_grant("Malformed auth code.");
  CodeGrant& grant = found->second;
  // Checked before the code is marked used, so another client's attempt does not spend it.
  if (grant.client_id != client_id) return invalid_grant("The code was issued to another client.");
  if (grant.used) {
    // A second use cancels the refresh token the first one produced. If the first exchange failed,
    // grant.refresh_token is still empty and matches no entry, because stored tokens start with
    // "1//0".
    auto issued = refresh_tokens_.find(grant.refresh_token);
    if (issued != refresh_tokens_.end()) issued->second.revoked = true;
    return invalid_grant("The code was already used.");
  }
  // A failed exchange spends the code too, so a verifier cannot be guessed
  // by retrying.
  grant.used = true;
  // An expired code can still be in the map, since only Authorize clears them out.
  if (settings_.clock() - grant.issued > kCodeLifetime)
    return invalid_grant("The code has expired.");
  if (*redirect_uri != grant.redirect_uri) {
    return invalid_grant("redirect_uri differs from the one of the authorization request.");
  }
  if (!grant.code_challenge.empty()) {
    if (verifier == nullptr) return invalid_grant("Missing code verifier.");
    // The verifier is hashed and encoded just as the client did to make its challenge, so equal
    // text proves that both requests come from the same client. The format check comes first and
    // refuses verifiers outside 43 to 128 characters.
    if (!IsVerifier(*verifier) || EncodeBase64Url(Sha256(*verifier)) != grant.code_challenge) {
      return invalid_grant("Invalid code verifier.");
    }
  } else if (verifier != nullptr) {
    return invalid_grant("code_verifier sent for a code issued without a challenge.");
  }

  // The code is already marked used, so after a server error here the client must sign in again.
  auto tokens = IssueTokens(client_id, grant.scope);
  if (!tokens) return {500, ErrorBody("server_error", tokens.error().Text())};
  auto refresh = RandomText(100, kBase64UrlChars);
  if (!refresh) return {500, ErrorBody("server_error", refresh.error().Text())};
  std::string refresh_token = "1//0" + *refresh;
  refresh_tokens_[refresh_token] = RefreshGrant{client_id, grant.scope};
  // This link is what lets a later reuse of the code find the token to revoke.
  grant.refresh_token = refresh_token;
  (*tokens)["refresh_token"] = refresh_token;
  return {200, *tokens};
}

// Issues new tokens for a stored refresh token, which stays valid and can be used again until it
// is revoked.
OAuthProvider::TokenAnswer OAuthProvider::RefreshGrantAnswer(const std::string& client_id,
                                                             const Params& form) {
  const std::string* token = Find(form, "refresh_token");
  if (token == nullptr) {
    return {400, ErrorBody("invalid_request", "Missing required parameter: refresh_token")};
  }
  // The fault only changes the answer and marks no stored token, so the tokens work again once it
  // is lifted.
  if (gate_.faults().revoke_refresh_tokens()) return {400, ErrorBody("invalid_grant", kRevoked)};
  std::string scope;
  {
    // The scope is copied out under the lock, which is then released, so signing and a possible
    // wait for the key do not hold up other requests.
    std::lock_guard lock(mutex_);
    auto found = refresh_tokens_.find(*token);
    if (found == refresh_tokens_.end() || found->second.revoked) {
      return {400, ErrorBody("invalid_grant", kRevoked)};
    }
    if (found->second.client_id != client_id) {
      return {400, ErrorBody("invalid_grant", "The token was issued to another client.")};
    }
    scope = found->second.scope;
  }
  // As the real service does, a refresh answers without a new refresh token.
  auto tokens = IssueTokens(client_id, scope);
  if (!tokens) return {500, ErrorBody("server_error", tokens.error().Text())};
  return {200, *tokens};
}

// Makes the access token and a signed identity token for one client. Neither is stored, so the
// caller's answer is the only place they exist. The refresh token is left to CodeGrantAnswer,
// because a refresh does not create one.
Result<nlohmann::json> OAuthProvider::IssueTokens(const std::string& client_id,
                                                  const std::string& scope) {
  const auto& signer = signer_.get();
  if (!signer) return signer.error();
  auto random = RandomText(150, kBase64UrlChars);
  if (!random) return random.error();
  std::string access_token = "ya29." + *random;
  std::string digest = Sha256(access_token);
  // JWT times are whole seconds since the epoch, so fractions are dropped. With an iat of 1000 and
  // a lifetime of 3600 the token expires at 4600.
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(settings_.clock().time_since_epoch())
                 .count();
  // The digest is 32 bytes, so at_hash encodes the first 16 and ties the identity token to this
  // access token. aud and azp both name the requesting client.
  nlohmann::json claims = {
      {"iss", settings_.accounts_url},
      {"azp", client_id},
      {"aud", client_id},
      {"sub", SubjectFor(settings_.user_email)},
      {"email", settings_.user_email},
      {"email_verified", true},
      // OpenID Connect's at_hash: the left half of the access token's digest.
      {"at_hash", EncodeBase64Url(std::string_view(digest).substr(0, digest.size() / 2))},
      {"iat", iat},
      {"exp", iat + settings_.id_token_lifetime_seconds},
  };
  auto id_token = (*signer)->Sign(claims);
  if (!id_token) return id_token.error();
  // expires_in describes the access token only; the identity token's lifetime comes from the
  // settings and can differ.
  return nlohmann::json{{"access_token", access_token},
                        {"expires_in", kAccessTokenSeconds},
                        {"scope", scope},
                        {"token_type", "Bearer"},
                        {"id_token", *id_token}};
}

}  // namespace vyra::emulator
