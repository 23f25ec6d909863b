/*
 * Signs the user in with an OAuth authorization code, renews that sign-in later, and stores the
 * resulting tokens. LogIn receives the code through a local listener and LogInNoBrowser through
 * pasted text; both then go through ExchangeCode and StoreAndConfigureGit. Refresh trades the
 * stored refresh token for new tokens without the user. On each of these ways the identity token
 * is checked before SetTokens is called, so a refused answer does not overwrite the stored
 * sign-in. The client, redirect address and PKCE verifier sent with a code must belong to the
 * address the browser was given.
 */
#include "auth/auth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "auth/listener.h"
#include "auth/oauth.h"
#include "console/browser.h"
#include "console/prompt.h"
#include "util/base64.h"
#include "util/text.h"

namespace vyra::auth {
namespace {

// Limits how much of a provider's answer can end up in an error message. The cut is made before
// the text is made printable.
constexpr std::size_t kMaxErrorBodyBytes = 2048;
// How far our clock may run ahead of the provider's before a token just
// issued counts as expired.
constexpr double kClockSkewSeconds = 60;

// Client credentials as HTTP Basic: each part form-encoded first, as the
// token endpoint decodes them.
std::string BasicCredentials(const OAuthClient& client) {
  // Encoding the parts first keeps the separator unambiguous: id "a:b" with secret "c" becomes
  // "a%3Ab:c" before Base64, so the first colon is still the one between the two.
  return "Basic " +
         EncodeBase64(http::QueryEscape(client.id) + ":" + http::QueryEscape(client.secret));
}

// A string member of the token response; empty when absent or not a string.
std::string StringMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A number of seconds since the epoch as a date for messages.
std::string UtcTime(double seconds) {
  // Converting a double that is not finite or does not fit into time_t is undefined, so such
  // values are printed as plain numbers. The expiry comes from the token and can hold any number.
  // Zero is in range and gives "1970-01-01 00:00:00 UTC".
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 253402300799.0) {
    return fmt::format("{}", seconds);
  }
  std::time_t at = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would use a buffer shared by the process.
  gmtime_r(&at, &utc);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    return fmt::format("{}", seconds);
  }
  return text;
}

// The last argument of parse turns exceptions off, so malformed text comes back as a discarded
// value. Valid JSON of another kind, such as "[]", is refused as well, because the callers look up
// members by name.
Result<nlohmann::json> DecodeObject(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Error::Plain("cannot decode the token response: not JSON");
  if (!value.is_object()) {
    return Error::Plain("cannot decode the token response: not a JSON object");
  }
  return value;
}

// The fields are encoded into the body at once. ExchangeCode can therefore add to its list
// afterwards and build a second request without touching the first.
http::Request FormPost(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = http::FormEncode(fields);
  return request;
}

// Whether the token endpoint refused the client's credentials rather than
// the grant: only then may the same code go out again.
bool IsClientAuthRefusal(const http::Response& response) {
  // Status 401 is enough without reading the body. A 2xx answer is never a refusal, so a code that
  // was already redeemed is not sent twice. Otherwise the body decides: a 400 with
  // "invalid_client" gives true, a 400 with "invalid_grant" gives false.
  if (response.status == 401) return true;
  if (response.status / 100 == 2) return false;
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto error = value.find("error");
  return error != value.end() && error->is_string() && *error == "invalid_client";
}

// The parts are joined as they stand, so a base that ends in a slash would produce "//token".
std::string TokenEndpoint(const AuthSettings& settings) { return settings.token_url + "/token"; }

// LogInNoBrowser uses this address as its redirect address, both in the sign-in address and in the
// exchange, where the two must be equal.
std::string CodePageAddress(const AuthSettings& settings) {
  return settings.cli_web_url + "/authcode.html";
}

}  // namespace

// The e-mail address of a new identity token goes into SSH addresses and
// git's configuration; a token whose address is not plain is refused before
// anything of it is stored.
Error CheckIdentityEmail(const std::string& id_token) {
  auto claims = DecodeJwtClaims(id_token);
  if (!claims) return {};  // no claims, no address: counted as absent elsewhere
  const std::string address = EmailClaim(*claims);
  // An empty address passes here because CheckIdentityToken, which StoreAndConfigureGit and
  // Refresh call first, already refuses a token without one.
  if (address.empty() || IsPlainEmailAddress(address)) return {};
  return Errorf("the sign-in was refused: its e-mail address (\"{}\") is not a plain address",
                PrintablePeerText(address));
}

// Checks issuer, audience, expiry and e-mail claim in that order and returns the first failure.
// The expected client must be the one that made the request, because the browser and code page
// sign-ins use separate clients and the token names its client as audience.
Error CheckIdentityToken(const std::string& id_token, const IdTokenExpectation& expected) {
  Result<nlohmann::json> claims = DecodeJwtClaims(id_token);
  if (!claims) return Errorf("the identity token cannot be read: {}", claims.error().Text());

  auto iss = claims->find("iss");
  // An issuer that is not a string is kept as its JSON text so that the message can show it; a
  // missing one becomes empty.
  const std::string issuer = iss != claims->end() && iss->is_string() ? iss->get<std::string>()
                             : iss == claims->end()                   ? std::string()
                                                                      : iss->dump();
  // The default provider names itself with or without the scheme; any other
  // provider must match exactly.
  const bool issuer_matches = issuer == expected.issuer || (expected.issuer == kDefaultIssuer &&
                                                            "https://" + issuer == expected.issuer);
  // The empty case is tested by itself, so a token without an issuer is refused even if the
  // expected issuer were empty too.
  if (issuer.empty() || !issuer_matches) {
    return Errorf("the identity token was issued by \"{}\", not by \"{}\"",
                  PrintablePeerText(issuer), expected.issuer);
  }

  Result<std::vector<std::string>> audiences = AudiencesOf(*claims);
  if (!audiences) return Errorf("the identity token cannot be read: {}", audiences.error().Text());
  if (std::find(audiences->begin(), audiences->end(), expected.client_id) == audiences->end()) {
    // Builds the list for the message: audiences a and b read as "a", "b" with their quotes, and
    // an empty list reads as "no audience".
    std::string named;
    for (const std::string& audience : *audiences) {
      named += (named.empty() ? "\"" : ", \"") + PrintablePeerText(audience) + "\"";
    }
    return Errorf("the identity token is meant for {}, not for this program's client \"{}\"",
                  named.empty() ? "no audience" : named, expected.client_id);
  }
  // With several audiences, finding our client among them does not show that the token was issued
  // to it. A present "azp" must then be exactly our client; a missing one is accepted.
  if (audiences->size() > 1) {
    auto azp = claims->find("azp");
    if (azp != claims->end() && !(azp->is_string() && *azp == expected.client_id)) {
      return Errorf(
          "the identity token has several audiences and was issued to \"{}\", not to this "
          "program's client \"{}\"",
          PrintablePeerText(azp->is_string() ? azp->get<std::string>() : azp->dump()),
          expected.client_id);
    }
  }

  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number() || !std::isfinite(exp->get<double>())) {
    return Error::Plain("the identity token has no expiry time");
  }
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(expected.now.time_since_epoch()).count());
  // The skew is added to the expiry: a token with exp 1000 is still accepted at 1059 and refused
  // from 1060 on.
  if (exp->get<double>() + kClockSkewSeconds <= now) {
    return Errorf("the identity token expired at {}", UtcTime(exp->get<double>()));
  }

  // The address is required because the git configuration is written from it after a sign-in. A
  // claim that is not a string, or is empty, counts as missing.
  auto email = claims->find("email");
  if (email == claims->end() || !email->is_string() || email->get<std::string>().empty()) {
    return Error::Plain(
        "the identity token has no e-mail address: the provider must put the \"email\" claim "
        "into it (an address served only at its userinfo endpoint is not read)");
  }
  return {};
}

// Turns an OAuth error body into a single line: error "invalid_grant" with description "Token
// expired" gives "invalid_grant: Token expired". The result is empty when the body is not a JSON
// object or names no error, and Refresh then falls back to the HTTP status.
std::string ProviderError(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  // Strings are taken bare, since dump would add quotes and escapes; other types are shown as JSON
  // text.
  auto text = [](const nlohmann::json& member) {
    return member.is_string() ? member.get<std::string>() : member.dump();
  };
  auto error = value.find("error");
  if (error == value.end() || error->is_null()) return {};
  std::string said = text(*error);
  auto description = value.find("error_description");
  if (description != value.end() && !description->is_null()) said += ": " + text(*description);
  // One line: the reason goes before a question.
  std::replace(said.begin(), said.end(), '\n', ' ');
  std::replace(said.begin(), said.end(), '\t', ' ');
  return PrintablePeerText(said.substr(0, kMaxErrorBodyBytes));
}

// Decodes the answer to an authorization code. The access and identity tokens are required, while
// the refresh token may be missing and is then left empty, so the sign-in works but cannot be
// renewed with this answer.
Result<TokenResponse> DecodeGrantResponse(const std::string& body) {
  Result<nlohmann::json> object = DecodeObject(body);
  if (!object) return Errorf("oauth2: {}", object.error().Text());
  TokenResponse token;
  token.access_token = StringMember(*object, "access_token");
  if (token.access_token.empty()) {
    return Error::Plain("oauth2: server response missing access_token");
  }
  token.refresh_token = StringMember(*object, "refresh_token");
  token.id_token = StringMember(*object, "id_token");
  if (token.id_token.empty()) return Error::Plain("oauth2: server response missing id_token");
  return token;
}

// Decodes the answer to a refresh token. Its messages carry no prefix because Refresh puts its own
// in front of them.
Result<RefreshedTokens> DecodeRefreshResponse(const std::string& body) {
  Result<nlohmann::json> object = DecodeObject(body);
  if (!object) return object.error();
  RefreshedTokens tokens;
  tokens.access_token = StringMember(*object, "access_token");
  if (tokens.access_token.empty()) return Error::Plain("the answer has no access token");
  tokens.id_token = StringMember(*object, "id_token");
  if (tokens.id_token.empty()) return Error::Plain("the answer has no identity token");
  // A provider that rotates refresh tokens sends a new one; otherwise the
  // stored one stays.
  std::string refresh = StringMember(*object, "refresh_token");
  // Left unset, not set to an empty string, when the provider sent none, so the caller can tell
  // that there is nothing new.
  if (!refresh.empty()) tokens.refresh_token = std::move(refresh);
  return tokens;
}

// Gathers the build settings, environment and home directory into what Auth needs. The two clients
// stay apart because each belongs to one way of signing in, and Refresh later has to find out
// which of them got the stored token.
AuthSettings AuthSettingsFromBuild(const settings::BuildSettings& build, const Environment& env,
                                   const std::string& home_dir) {
  AuthSettings settings;
  settings.accounts_url = build.google_accounts_url;
  settings.token_url = build.google_token_url;
  settings.issuer = build.google_issuer;
  settings.loopback_client = {build.loopback_client_id, build.loopback_client_secret};
  settings.codepage_client = {build.codepage_client_id, build.codepage_client_secret};
  settings.cli_web_url = build.cli_web_url;
  settings.public_website_url = build.public_website_url;
  settings.csr_ssh_host = build.csr_ssh_host;
  settings.home_dir = home_dir;
  settings.http.ca_file = build.ca_file;
  settings.http.env = env;
  // A token endpoint or proxy that never answers, or trickles, must not hold
  // the sign-in or the start of every command.
  settings.http.io_timeout = std::chrono::seconds(30);
  settings.http.overall_timeout = std::chrono::seconds(30);
  settings.open_browser = console::OpenLocalBrowserConfirmed;
  settings.now = [] { return std::chrono::system_clock::now(); };
  // VYRA_SIGN_IN_TIMEOUT (seconds) gives slow hands, or tests, another wait.
  if (auto seconds = env("VYRA_SIGN_IN_TIMEOUT")) {
    char* end = nullptr;
    long value = std::strtol(seconds->c_str(), &end, 10);
    // The whole text must be a positive number: "90" waits 90 seconds, while "90s", "0", "-5" and
    // an empty value leave the default wait in place.
    if (end != seconds->c_str() && *end == '\0' && value > 0) {
      settings.sign_in_wait = std::chrono::seconds(value);
    }
  }
  return settings;
}

// Takes the port the listener really has, so that the address sent to the provider leads back to
// it.
std::string LoopbackRedirectUriFor(int port) {
  return port == kLoopbackPort ? LoopbackRedirectUri() : "http://localhost:" + std::to_string(port);
}

Auth::Auth(settings::Config& config, console::Console& console, AuthSettings settings)
    : config_(config), console_(console), settings_(std::move(settings)) {
  // The tests use the member because the parameter has been moved from by now. Calling an empty
  // std::function throws, so settings built by hand get working defaults here.
  if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
  if (!settings_.open_browser) settings_.open_browser = console::OpenLocalBrowserConfirmed;
}

Auth NewAuth(settings::Config& config, console::Console& console, AuthSettings settings) {
  return Auth(config, console, std::move(settings));
}

bool Auth::HasLoggedIn(const Context& /*ctx*/) const {
  // The namespace qualifier is needed: a bare HasLoggedIn would find this member and not the free
  // function that takes a token.
  return auth::HasLoggedIn(config_.IdentityToken());
}

// Judges the stored identity token against the configured clock without asking the provider. A
// problem with its e-mail address is printed, but the result is still what the check reported as
// current.
bool Auth::IsLoggedIn(const Context& /*ctx*/) const {
  LoginState state = CheckLoggedIn(config_.IdentityToken(), settings_.now());
  if (state.problem) console_.Write("failed to extract user email from config: " + *state.problem);
  return state.current;
}

// Trades a code for tokens. `redirect_uri` must be the one used in the sign-in address, and
// `code_verifier` the counterpart of the challenge sent there. The client's credentials go out in
// the Authorization header first and, only if the endpoint refuses the client itself, once more as
// form fields.
Result<TokenResponse> Auth::ExchangeCode(const Context& ctx, const std::string& code,
                                         const OAuthClient& client, const std::string& redirect_uri,
                                         const std::string& code_verifier) const {
  if (code.empty()) return Error::Plain("empty token");
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", redirect_uri},
      {"access_type", "offline"},
  };
  // An empty verifier means that the sign-in was started without PKCE, so the field is left out.
  if (!code_verifier.empty()) fields.emplace_back("code_verifier", code_verifier);

  const std::string url = TokenEndpoint(settings_);
  http::Request request = FormPost(url, fields);
  request.headers.emplace_back("Authorization", BasicCredentials(client));
  console_.DebugPrinter().Printfln("exchanging the sign-in code at {} as client {} (HTTP Basic)",
                                   url, client.id);
  Result<http::Response> response = http::Send(ctx, request, settings_.http);
  if (response && IsClientAuthRefusal(*response)) {
    // Some endpoints take the client's credentials only as form fields. The
    // code was not looked at, so it is still good to send again.
    console_.DebugPrinter().Printfln(
        "the token endpoint refused the client authentication ({}); sending the credentials as "
        "form fields",
        response->status);
    fields.emplace_back("client_id", client.id);
    fields.emplace_back("client_secret", client.secret);
    // FormPost builds a new request without the Authorization header, so the credentials are sent
    // in one place only.
    response = http::Send(ctx, FormPost(url, fields), settings_.http);
  }
  // Placed after the possible second attempt, so it covers a transport failure in whichever
  // request was sent last.
  if (!response) {
    return http::WithAddressHint(
        Errorf("Post \"{}\": {}", url, response.error().Text()).WithHint(response.error().Hint()),
        "The sign-in service", url, "VYRA_GOOGLE_TOKEN_URL");
  }
  console_.DebugPrinter().Printfln("the token endpoint answered {}", response->status);
  if (response->status / 100 != 2) {
    std::string body = PrintablePeerText(response->body.substr(0, kMaxErrorBodyBytes));
    return Errorf("oauth2: cannot fetch token: {} {}\nResponse: {}", response->status,
                  PrintablePeerText(response->reason), body);
  }
  return DecodeGrantResponse(response->body);
}

// Last step of both sign-ins. The order matters: both checks come before SetTokens, so a refused
// token leaves the stored ones alone. If the git configuration fails afterwards, the tokens are
// already stored and the sign-in remains.
Error Auth::StoreAndConfigureGit(const TokenResponse& token, const OAuthClient& client) {
  if (Error refused =
          CheckIdentityToken(token.id_token, {settings_.issuer, client.id, settings_.now()})) {
    return Errorf("the sign-in was refused: {}", refused.Text());
  }
  if (Error refused = CheckIdentityEmail(token.id_token)) return refused;
  if (Error error = config_.SetTokens(token.access_token, token.id_token, token.refresh_token)) {
    return error;
  }
  // The address is read back from the configuration, so git is set up for the identity that was
  // stored.
  Result<std::string> email = SignedInEmail(config_);
  if (!email) return email.error();
  return UpdateGitConfig(settings_.home_dir, *email, settings_.csr_ssh_host);
}

// Runs the sign-in through a browser on this machine: listen, open the page, wait for the code,
// exchange it, store the tokens. The browser is opened on a second thread so that this one can
// already wait for the callback.
Error Auth::LogIn(const Context& ctx) {
  // The state goes to both the listener and the sign-in address, which lets the callback be
  // matched to this attempt. Of the PKCE pair only the challenge goes into the address; the
  // verifier is held back until the exchange.
  const std::string state = NewState();
  const Pkce pkce = NewPkce();
  // Listening before the browser opens means a port in use is reported at
  // once, and a quick browser cannot reach a port nobody listens on yet.
  auto listener =
      LoopbackListener::Listen(settings_.listener_port, state, settings_.public_website_url);
  if (!listener) return listener.error();
  const std::string redirect_uri = LoopbackRedirectUriFor((*listener)->port());
  const std::string url = BrowserSignInUrl(settings_.accounts_url, settings_.loopback_client.id,
                                           redirect_uri, state, pkce.challenge);
  // Where no browser can be confirmed to show the page (no desktop, no URL
  // handler), the user gets the address to open by hand, unless the sign-in
  // came back meanwhile. The callback is taken while the browser is watched.
  std::atomic<bool> signed_in{false};
  // The task uses local variables by reference, so it has to finish before this function returns.
  // `signed_in` is atomic because both threads use it.
  std::future<void> opened = std::async(std::launch::async, [&] {
    Error error = settings_.open_browser(url);
    if (!error || signed_in) return;
    console_.DebugPrinter().Printfln("the browser did not confirm the page: {}", error.Text());
    console_.Info().Println(
        "Open this address in a browser on this machine to sign in, or run `vyra login "
        "--no-launch-browser` instead:\n" +
        url);
  });
  Result<std::string> code = (*listener)->WaitForCode(ctx, settings_.sign_in_wait);
  // Set after a failed or timed-out wait too, since the listener is done then and an address
  // printed later would be of no use.
  signed_in = true;
  // Waiting here, before any return, also keeps the task's messages from mixing with those of the
  // steps that follow.
  opened.wait();
  if (!code) return code.error();
  Result<TokenResponse> token =
      ExchangeCode(ctx, *code, settings_.loopback_client, redirect_uri, pkce.verifier);
  if (!token) return token.error();
  return StoreAndConfigureGit(*token, settings_.loopback_client);
}

// The sign-in for machines without a usable browser: the user opens the address anywhere and
// pastes back what the code page shows. No listener is involved, but the exchange and the checks
// are the same as in LogIn.
Error Auth::LogInNoBrowser(const Context& ctx) {
  const std::string state = NewState();
  const Pkce pkce = NewPkce();
  const std::string redirect_uri = CodePageAddress(settings_);
  console_.Info().Println("Please open this url in your browser: " +
                          NoBrowserSignInUrl(settings_.accounts_url, settings_.codepage_client.id,
                                             redirect_uri, state, pkce.challenge));
  // The pattern only demands that something was entered; picking the code out of the text is left
  // to CodeFromPastedText, which is also given the state.
  Result<std::string> answer = console::AskUserString(
      console_, "Please input the access token provided in your browser:", "^.+$");
  if (!answer) return answer.error();
  Result<std::string> code = CodeFromPastedText(*answer, state);
  if (!code) return code.error();
  Result<TokenResponse> token =
      ExchangeCode(ctx, *code, settings_.codepage_client, redirect_uri, pkce.verifier);
  if (!token) return token.error();
  // The code page client must be named here as well, because the audience of the token is compared
  // with it.
  return StoreAndConfigureGit(*token, settings_.codepage_client);
}

// Renews the stored sign-in without the user. The status code tells the caller what went wrong:
// kUnavailable is for a service that cannot do its work now, while other errors mean that a new
// sign-in may help. PreRunGate relies on this to decide whether to ask.
Error Auth::Refresh(const Context& ctx) {
  // Puts the common opening before a reason. The unavailable errors below do without it, since
  // they must keep their status code.
  auto failed = [](const std::string& reason) {
    return Errorf("the sign-in could not be renewed: {}", reason);
  };
  Result<std::vector<std::string>> audiences = GetAudiencesFromIdToken(config_.IdentityToken());
  if (!audiences) return failed(audiences.error().Text());
  // The stored token names the client that got it; with several audiences
  // both of ours may be there, and the one it was issued to ("azp") wins.
  std::string azp;
  if (Result<nlohmann::json> claims = DecodeJwtClaims(config_.IdentityToken())) {
    azp = StringMember(*claims, "azp");
  }
  auto names = [&](const OAuthClient& candidate) {
    return std::find(audiences->begin(), audiences->end(), candidate.id) != audiences->end();
  };
  const OAuthClient* client = nullptr;
  for (const OAuthClient* candidate : {&settings_.loopback_client, &settings_.codepage_client}) {
    if (!names(*candidate)) continue;
    // The first client found is taken, and a later one replaces it only when it is the "azp". If
    // both are audiences and "azp" names the code page client, the loop picks loopback first and
    // then switches; without an "azp" it stays with loopback.
    if (client == nullptr || candidate->id == azp) client = candidate;
  }
  if (client == nullptr) return failed("invalid audience");

  // Without a refresh token there is nothing to renew with; asking anyway
  // would only be refused.
  const std::string refresh_token = config_.RefreshToken();
  if (refresh_token.empty()) {
    return Error::Plain("your sign-in has expired, and there is no refresh token to renew it");
  }

  const std::string url = TokenEndpoint(settings_);
  // Here the credentials go out as form fields from the start, without the Basic attempt that
  // ExchangeCode makes first.
  http::Request request = FormPost(url, {{"grant_type", "refresh_token"},
                                         {"client_id", client->id},
                                         {"client_secret", client->secret},
                                         {"refresh_token", refresh_token}});
  console_.DebugPrinter().Printfln("renewing the sign-in at {} as client {}", url, client->id);
  Result<http::Response> response = http::Send(ctx, request, settings_.http);
  // A service that cannot be reached is told apart from a refused token:
  // signing in again would fail the same way.
  if (!response) {
    return http::WithAddressHint(
        StatusErrorf(StatusCode::kUnavailable, "the sign-in service at {} cannot be reached: {}",
                     url, response.error().Text())
            .WithHint(response.error().Hint()),
        "The sign-in service", url, "VYRA_GOOGLE_TOKEN_URL");
  }
  console_.DebugPrinter().Printfln("the token endpoint answered {}", response->status);
  // Any 5xx counts as an outage, not as a verdict on the token: a 503 gives kUnavailable, while a
  // 400 goes on to the refusal below.
  if (response->status / 100 == 5) {
    return StatusErrorf(StatusCode::kUnavailable,
                        "the sign-in service at {} cannot be reached: it answered {} {}", url,
                        response->status, PrintablePeerText(response->reason));
  }
  // Stricter than the code exchange, which takes any 2xx: only 200 is accepted here.
  if (response->status != 200) {
    std::string said = ProviderError(response->body);
    if (said.empty()) {
      said = fmt::format("{} {}", response->status, PrintablePeerText(response->reason));
    }
    return failed("the sign-in service refused: " + said);
  }
  Result<RefreshedTokens> tokens = DecodeRefreshResponse(response->body);
  if (!tokens) return failed(tokens.error().Text());
  // The new token must name the client that asked for it, and it passes the same checks as a first
  // sign-in before it replaces the stored one.
  if (Error refused =
          CheckIdentityToken(tokens->id_token, {settings_.issuer, client->id, settings_.now()})) {
    return failed(refused.Text());
  }
  if (Error refused = CheckIdentityEmail(tokens->id_token)) return refused;
  // An empty string stands for a provider that sent no new refresh token.
  return config_.SetTokens(tokens->access_token, tokens->id_token,
                           tokens->refresh_token.value_or(std::string()));
}

}  // namespace vyra::auth
