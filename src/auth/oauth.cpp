/*
 * Builds and reads the text that a sign-in exchanges with the browser, judges a stored identity
 * token, and edits the user's git configuration. A sign-in first makes a Pkce and a state, puts
 * the challenge and the state into the address, and later compares that state with the one
 * ParseCallback reads back; the verifier stays out of the address. Nothing is kept between calls,
 * so the caller holds state and verifier until the sign-in ends. Only UpdateGitConfig touches the
 * file system.
 */
#include "auth/oauth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "auth/jwt.h"
#include "util/base64.h"
#include "util/text.h"

namespace vyra::auth {
namespace {

// The result is raw binary and can hold zero bytes, so callers encode it before it goes into text.
// The count must fit the int that RAND_bytes takes.
std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    // The system's random source failing is not something to carry on from.
    std::abort();
  }
  return bytes;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in one pass and does not read its own output again, so "%252B" becomes "%2B" and not "+".
// An escape that is cut short or has a non-hex digit, such as "%4" or "%zz", is kept as it stands.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Both values are joined in without escaping. The base64url text from NewState and PkceChallenge
// needs none, as its alphabet has no character that is special in a query.
std::string SignInQueryTail(const std::string& state, const std::string& challenge) {
  return "&state=" + state + "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

// The host of an address: what lies between "://" and the next "/", "?" or
// "#", without any port.
std::string HostOf(const std::string& address) {
  size_t start = address.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string host = address.substr(start, end == std::string::npos ? end : end - start);
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

bool HasLoggedIn(const std::string& id_token) { return !id_token.empty() && id_token != "<nil>"; }

LoginState CheckLoggedIn(const std::string& id_token, std::chrono::system_clock::time_point now) {
  LoginState state;
  if (!HasLoggedIn(id_token)) return state;
  Result<nlohmann::json> claims = DecodeJwtClaims(id_token);
  if (!claims) {
    state.problem = claims.error().Text();
    return state;
  }
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return state;
  double seconds = exp->get<double>();
  if (!std::isfinite(seconds)) return state;
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both sides are whole seconds and equality counts as current: an "exp" of 1000.9 becomes 1000
  // and still holds at 1000.5, but not at 1001.
  state.current = std::trunc(seconds) >= static_cast<double>(now_seconds);
  return state;
}

// A null claim counts as absent, and an empty array gives the same empty list. One entry that is
// not a string rejects the whole array, so a caller never acts on part of a list.
Result<std::vector<std::string>> AudiencesOf(const nlohmann::json& claims) {
  auto aud = claims.find("aud");
  if (aud == claims.end() || aud->is_null()) return std::vector<std::string>();
  if (aud->is_string()) return std::vector<std::string>{aud->get<std::string>()};
  // OpenID Connect allows several audiences as an array of strings.
  const Error not_text =
      Error::Plain("id_token claim \"aud\" is neither a string nor an array of strings");
  if (!aud->is_array()) return not_text;
  std::vector<std::string> audiences;
  for (const auto& entry : *aud) {
    if (!entry.is_string()) return not_text;
    audiences.push_back(entry.get<std::string>());
  }
  return audiences;
}

Result<std::vector<std::string>> GetAudiencesFromIdToken(const std::string& id_token) {
  size_t first = id_token.find('.');
  // Without a first dot, first + 1 would wrap from npos to 0 and search from the start again, so
  // npos is passed on instead.
  size_t second = first == std::string::npos ? first : id_token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos ||
      id_token.find('.', second + 1) != std::string::npos) {
    return Error::Plain("invalid id_token");
  }
  Result<std::string> payload = DecodeBase64Url(id_token.substr(first + 1, second - first - 1));
  if (!payload) return payload.error();
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded()) return Error::Plain("id_token claims are not JSON");
  if (!claims.is_object()) return Error::Plain("id_token claims are not a JSON object");
  return AudiencesOf(claims);
}

// The hash covers the verifier's text, not the random bytes behind it. The buffer has room for
// OpenSSL's largest digest; length says how much SHA-256 filled, 32 bytes, and just those are
// encoded.
std::string PkceChallenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

Pkce NewPkce() {
  Pkce pkce;
  // 32 random bytes give the 43-character verifier RFC 7636 recommends.
  pkce.verifier = EncodeBase64Url(RandomBytes(32));
  pkce.challenge = PkceChallenge(pkce.verifier);
  return pkce;
}

// 24 is a multiple of three, so the bytes encode to exactly 32 characters with nothing to pad.
std::string NewState() { return EncodeBase64Url(RandomBytes(24)); }

std::string BrowserSignInUrl(const std::string& accounts_url, const std::string& client_id,
                             const std::string& redirect_uri, const std::string& state,
                             const std::string& challenge) {
  // The parts are joined as given, so client_id and redirect_uri have to arrive in a form that can
  // stand in a query.
  return accounts_url + "/o/oauth2/auth/oauthchooseaccount?response_type=code&scope=" + kScopes +
         "&redirect_uri=" + redirect_uri + "&client_id=" + client_id +
         "&flowName=GeneralOAuthFlow" + SignInQueryTail(state, challenge);
}

std::string NoBrowserSignInUrl(const std::string& accounts_url, const std::string& client_id,
                               const std::string& redirect_uri, const std::string& state,
                               const std::string& challenge) {
  // Offline access together with the consent prompt asks Google for a refresh token even when the
  // user has agreed before.
  return accounts_url +
         "/o/oauth2/auth/oauthchooseaccount?response_type=code&client_id=" + client_id +
         "&redirect_uri=" + redirect_uri + "&scope=" + kScopes +
         "&access_type=offline&prompt=consent" + SignInQueryTail(state, challenge);
}

std::string LoopbackRedirectUri() { return "http://localhost:" + std::to_string(kLoopbackPort); }

Callback ParseCallback(std::string_view target) {
  Callback callback;
  size_t query = target.find('?');
  if (query == std::string_view::npos) return callback;
  std::string_view rest = target.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  bool seen_code = false;
  bool seen_error = false;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded "&" stays inside its value: "code=a%26b"
    // gives "a&b". A pair without "=" is a name with an empty value.
    std::string name = PercentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    // The flags, not the values, mark a name as seen: in "code=&code=x" the empty first value
    // stands.
    if (name == "code" && !seen_code) {
      callback.code = value;
      seen_code = true;
    } else if (name == "state" && !callback.has_state) {
      callback.state = value;
      callback.has_state = true;
    } else if (name == "error" && !seen_error) {
      // Callers recognise a refusal by a non-empty error, so a bare "error=" needs some text to
      // count as one.
      callback.error = value.empty() ? "unknown error" : value;
      seen_error = true;
    }
  }
  return callback;
}

Result<std::string> CodeFromPastedText(std::string_view pasted, const std::string& expected_state) {
  while (!pasted.empty() && (pasted.back() == ' ' || pasted.back() == '\r'))
    pasted.remove_suffix(1);
  while (!pasted.empty() && pasted.front() == ' ') pasted.remove_prefix(1);
  // Text without "?" is taken as the bare code and returned undecoded, while a code out of an
  // address has had its percent escapes resolved by ParseCallback.
  if (pasted.find('?') == std::string_view::npos) return std::string(pasted);
  Callback callback = ParseCallback(pasted);
  // Tested before the code, because a refusal without one would otherwise be reported as an empty
  // token.
  if (!callback.error.empty()) return Errorf("sign-in was refused: {}", callback.error);
  if (callback.has_state && callback.state != expected_state) {
    return Error::Plain("the pasted address belongs to another sign-in; please start again");
  }
  if (callback.code.empty()) return Error::Plain("empty token");
  return callback.code;
}

std::string GitConfigBlock(const std::string& email, const std::string& ssh_host) {
  return "[url \"" + GitSubsectionQuoted("ssh://" + email + "@" + ssh_host + ":2022") +
         "\"]\n\tinsteadOf = " + GitConfigValue("https://" + HostOf("https://" + ssh_host));
}

Error UpdateGitConfig(const std::string& home_dir, const std::string& email,
                      const std::string& ssh_host) {
  if (home_dir.empty()) return Error::Plain("cannot find the home directory");
  const std::string path = home_dir + "/.gitconfig";
  // Reading starts at the front of the file while O_APPEND sends each write to the end, so one
  // descriptor serves both without a seek.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The message is made before the close, which could overwrite errno.
      Error error = Errorf("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  const std::string block = GitConfigBlock(email, ssh_host);
  Error result;
  // The match is byte for byte. Another e-mail address or host makes another block, which is added
  // while the earlier one stays.
  if (text.find(block) == std::string::npos) {
    // The leading line break keeps the section header off a last line that has no line end of its
    // own.
    const std::string addition = "\n" + block;
    size_t written = 0;
    while (written < addition.size()) {
      ssize_t put = ::write(fd, addition.data() + written, addition.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        result = Errorf("write {}: {}", path, std::strerror(errno));
        break;
      }
      // A write may take only part of the text, so the loop goes on from the first byte not yet
      // written.
      written += static_cast<size_t>(put);
    }
  }
  // A failed close can be the first sign of a lost write, so it is reported unless an earlier
  // error is already held.
  if (::close(fd) != 0 && !result) result = Errorf("close {}: {}", path, std::strerror(errno));
  return result;
}

}  // namespace vyra::auth
