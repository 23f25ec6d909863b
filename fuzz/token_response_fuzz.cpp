// Feeds arbitrary bytes to the readers of the token endpoint's answers, to a
// code grant and to a refresh, and passes the identity tokens they yield to
// the claim and e-mail checks that run before anything is stored. What each reader
// keeps must agree with the JSON document it read, a grant is never accepted
// without an access token, and an identity token that passes the check
// carries no address that could add lines to git's configuration. The input
// also goes in as the claims of an identity token, so the check sees
// claims of the fuzzer's choosing.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/jwt.h"
#include "auth/oauth.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

using nlohmann::json;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string StringMember(const json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// A token the claim checks pass names our issuer and client and carries an
// e-mail address.
void ClaimChecks(const std::string& id_token) {
  const vyra::auth::IdTokenExpectation expected{"https://issuer.example", "client-1",
                                                std::chrono::system_clock::from_time_t(1700000000)};
  if (vyra::auth::CheckIdentityToken(id_token, expected)) return;
  auto claims = vyra::DecodeJwtClaims(id_token);
  Check(claims.ok());
  Check(StringMember(*claims, "iss") == expected.issuer);
  Check(!StringMember(*claims, "email").empty());
  auto audiences = vyra::auth::AudiencesOf(*claims);
  Check(audiences.ok());
  Check(std::find(audiences->begin(), audiences->end(), expected.client_id) != audiences->end());
}

void IdentityToken(const std::string& id_token) {
  ClaimChecks(id_token);
  vyra::Error refused = vyra::auth::CheckIdentityEmail(id_token);
  auto claims = vyra::DecodeJwtClaims(id_token);
  if (!claims) {
    // Without claims there is no address to check.
    Check(!refused);
    return;
  }
  const std::string address = vyra::EmailClaim(*claims);
  if (refused) {
    Check(!address.empty() && !vyra::IsPlainEmailAddress(address));
    Check(!refused.Text().empty());
    return;
  }
  if (address.empty()) return;
  // An accepted address writes exactly the two lines of the rewrite.
  Check(vyra::IsPlainEmailAddress(address));
  const std::string block = vyra::auth::GitConfigBlock(address, "source.example.com");
  Check(std::count(block.begin(), block.end(), '\n') == 1);
  Check(block.rfind("[url \"ssh://" + address + "@source.example.com:2022\"]\n", 0) == 0);
}

void Grant(const std::string& body, const json& document) {
  auto token = vyra::auth::DecodeGrantResponse(body);
  const bool object = !document.is_discarded() && document.is_object();
  const std::string access = object ? StringMember(document, "access_token") : "";
  const std::string id = object ? StringMember(document, "id_token") : "";
  // Nothing stands in for a missing token.
  Check(token.ok() == (!access.empty() && !id.empty()));
  if (!token) {
    Check(token.error().Text().rfind("oauth2: ", 0) == 0);
    return;
  }
  Check(token->access_token == access);
  Check(token->refresh_token == StringMember(document, "refresh_token"));
  Check(token->id_token == id);
  IdentityToken(token->id_token);
}

void Refresh(const std::string& body, const json& document) {
  auto tokens = vyra::auth::DecodeRefreshResponse(body);
  const bool object = !document.is_discarded() && document.is_object();
  const std::string access = object ? StringMember(document, "access_token") : "";
  const std::string id = object ? StringMember(document, "id_token") : "";
  Check(tokens.ok() == (!access.empty() && !id.empty()));
  if (!tokens) {
    Check(!tokens.error().Text().empty());
    return;
  }
  Check(tokens->access_token == access);
  Check(tokens->id_token == id);
  // A refresh without a new refresh token keeps the stored one.
  const std::string refresh = StringMember(document, "refresh_token");
  Check(tokens->refresh_token.has_value() == !refresh.empty());
  if (tokens->refresh_token) Check(*tokens->refresh_token == refresh);
  IdentityToken(tokens->id_token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const json document = json::parse(body, nullptr, false);
  Grant(body, document);
  Refresh(body, document);

  // The input as the claims of an identity token in an otherwise sound answer.
  const std::string id_token = "eyJhbGciOiJSUzI1NiJ9." + vyra::EncodeBase64Url(body) + ".c2ln";
  const json answer = {{"access_token", "ya29.a"}, {"id_token", id_token}};
  Grant(answer.dump(), answer);
  return 0;
}
