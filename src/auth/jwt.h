#ifndef VYRA_AUTH_JWT_H_
#define VYRA_AUTH_JWT_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/config.h"
#include "util/error.h"

namespace vyra {

// Reads the claims of a JSON Web Token without checking its signature: three
// dot-separated base64url parts, the middle one a JSON object.
Result<nlohmann::json> DecodeJwtClaims(std::string_view token);

// The "email" claim as text: a string as it is, another value in its JSON
// form, empty when there is none.
std::string EmailClaim(const nlohmann::json& claims);

namespace auth {

// The `email` claim of the stored identity token (empty when it has none).
// A token that cannot be decoded gives the error
// "failed to extract user email from config: ..." for the caller to show;
// an address that is not a plain one is an error too.
Result<std::string> SignedInEmail(const settings::Config& config);

}  // namespace auth

}  // namespace vyra

#endif  // VYRA_AUTH_JWT_H_
