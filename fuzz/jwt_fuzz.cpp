// Feeds arbitrary text to the token reader: it must neither crash nor hang,
// claims it accepts are always a JSON object, and base64url text made from
// the input decodes back to the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "util/base64.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto claims = vyra::DecodeJwtClaims(text);
  if (claims.ok()) {
    if (!claims->is_object()) __builtin_trap();
  } else if (claims.error().Text().empty()) {
    __builtin_trap();
  }

  // Decoded text is three bytes for every four characters, padding aside.
  auto decoded = vyra::DecodeBase64Url(text);
  if (decoded.ok()) {
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    if (decoded->size() != unpadded.size() * 6 / 8) __builtin_trap();
  }

  auto round_trip = vyra::DecodeBase64Url(vyra::EncodeBase64Url(text));
  if (!round_trip.ok() || *round_trip != text) __builtin_trap();

  // The input as the claims of a token: accepted exactly when it is a JSON object.
  auto wrapped = vyra::DecodeJwtClaims("e30." + vyra::EncodeBase64Url(text) + ".c2ln");
  auto direct = nlohmann::json::parse(text, nullptr, false);
  bool is_object = !direct.is_discarded() && direct.is_object();
  if (wrapped.ok() != is_object) __builtin_trap();
  if (wrapped.ok() && *wrapped != direct) __builtin_trap();
  return 0;
}
