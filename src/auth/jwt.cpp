/*
 * Takes the claims out of a JSON Web Token and the e-mail address out of the claims, returning
 * failures as error values. SignedInEmail runs both steps on the stored identity token and checks
 * the address last.
 */
#include "auth/jwt.h"

#include <algorithm>

#include "util/base64.h"
#include "util/text.h"

namespace vyra {

Result<nlohmann::json> DecodeJwtClaims(std::string_view token) {
  // Exactly two dots are required, so both searches below succeed. In "aaa.bbb.ccc" they give 3
  // and 7, and substr(4, 3) is the payload.
  if (std::count(token.begin(), token.end(), '.') != 2) {
    return Errorf("token contains an invalid number of segments");
  }
  auto first_dot = token.find('.');
  auto second_dot = token.find('.', first_dot + 1);
  auto payload = DecodeBase64Url(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload.ok()) return Errorf("could not base64 decode claim: {}", payload.error().Text());
  // The false turns parse exceptions off: malformed text comes back as a discarded value, which
  // the next line tests.
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Errorf("could not JSON decode claim: not a JSON object");
  }
  return claims;
}

std::string EmailClaim(const nlohmann::json& claims) {
  auto email = claims.find("email");
  if (email == claims.end()) return {};
  return email->is_string() ? email->get<std::string>() : email->dump();
}

namespace auth {

Result<std::string> SignedInEmail(const settings::Config& config) {
  auto claims = DecodeJwtClaims(config.IdentityToken());
  if (!claims.ok()) {
    return Errorf("failed to extract user email from config: {}", claims.error().Text());
  }
  std::string address = EmailClaim(*claims);
  // The address goes into SSH addresses and git's configuration: anything
  // but a plain address could change what they do.
  if (!address.empty() && !IsPlainEmailAddress(address)) {
    return Errorf("the e-mail address of the stored sign-in (\"{}\") is not a plain address",
                  PrintablePeerText(address));
  }
  return address;
}

}  // namespace auth

}  // namespace vyra
