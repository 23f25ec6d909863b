#ifndef VYRA_UTIL_JWT_H_
#define VYRA_UTIL_JWT_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vyra {

// Base64url text of some bytes, without padding.
std::string EncodeBase64Url(std::string_view bytes);
// Base64 text of some bytes (RFC 4648 section 4), padded.
std::string EncodeBase64(std::string_view bytes);

// Decodes base64url text, with or without padding.
Result<std::string> DecodeBase64Url(std::string_view text);

// Reads the claims of a JSON Web Token without checking its signature: three
// dot-separated base64url parts, the middle one a JSON object.
Result<nlohmann::json> DecodeJwtClaims(std::string_view token);

// The "email" claim as text: a string as it is, another value in its JSON
// form, empty when there is none.
std::string EmailClaim(const nlohmann::json& claims);

}  // namespace vyra

#endif  // VYRA_UTIL_JWT_H_
