#ifndef VYRA_EMULATOR_JWT_SIGNER_H_
#define VYRA_EMULATOR_JWT_SIGNER_H_

// RS256 signatures for the identity tokens the emulator issues. Clients do
// not check them, but a token with a real signature keeps a client honest
// about treating it as opaque.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

struct evp_pkey_st;

namespace vyra::emulator {

class JwtSigner {
 public:
  // A signer with a new 2048-bit RSA key.
  static Result<std::unique_ptr<JwtSigner>> Make();

  ~JwtSigner();
  JwtSigner(const JwtSigner&) = delete;
  JwtSigner& operator=(const JwtSigner&) = delete;

  // 40 hex digits naming the key, from a digest of its public half.
  const std::string& key_id() const { return key_id_; }
  // The public half as PEM ("-----BEGIN PUBLIC KEY-----").
  const std::string& public_key_pem() const { return public_key_pem_; }

  // header.claims.signature, base64url each, the header being
  // {"alg":"RS256","kid":<key_id>,"typ":"JWT"}. Safe from several threads.
  Result<std::string> Sign(const nlohmann::json& claims) const;

 private:
  JwtSigner() = default;

  evp_pkey_st* key_ = nullptr;
  std::string key_id_;
  std::string public_key_pem_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_JWT_SIGNER_H_
