#ifndef VYRA_UPDATER_RELEASE_SIGNATURE_H_
#define VYRA_UPDATER_RELEASE_SIGNATURE_H_

// The publisher's signature of a release: Ed25519 over the release's bytes,
// kept as the object "<release object>.sig" beside it, the 64 raw bytes of
// the signature (what `openssl pkeyutl -sign -rawin` writes). TLS and the
// listing's MD5 digest only say that the bucket's host served what it
// listed; the signature says the publisher made it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vyra::updater {

inline constexpr std::size_t kSignatureBytes = 64;

// "linux/amd64/latest/vyra" -> "linux/amd64/latest/vyra.sig".
std::string SignatureObjectName(const std::string& object);

class PublisherKey {
 public:
  // A PEM public key ("-----BEGIN PUBLIC KEY-----") or the Base64 of the raw
  // 32-byte key; anything but an Ed25519 key is an error.
  static Result<PublisherKey> Parse(std::string_view text);

  // Whether `signature` is this key's signature of `message`.
  bool Verifies(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace vyra::updater

#endif  // VYRA_UPDATER_RELEASE_SIGNATURE_H_
