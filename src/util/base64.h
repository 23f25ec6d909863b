#ifndef VYRA_UTIL_BASE64_H_
#define VYRA_UTIL_BASE64_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra {

// Base64url text of some bytes, without padding.
std::string EncodeBase64Url(std::string_view bytes);
// Base64 text of some bytes (RFC 4648 section 4), padded.
std::string EncodeBase64(std::string_view bytes);

// Decodes base64url text, with or without padding.
Result<std::string> DecodeBase64Url(std::string_view text);
// Decodes base64 text (RFC 4648 section 4) with its padding and nothing
// else: what key files, known-hosts lines and signatures hold.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace vyra

#endif  // VYRA_UTIL_BASE64_H_
