/*
 * Reads a publisher's Ed25519 public key from text and checks detached signatures with it. Parse
 * accepts either PEM or the Base64 of the raw key, and gives one and the same error for everything
 * else. Verifies then answers yes or no for a complete message held in memory.
 */
#include "updater/release_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <utility>

#include "util/base64.h"

namespace vyra::updater {
namespace {

constexpr std::size_t kRawKeyBytes = 32;

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Standard Base64 with padding; white space is skipped. Empty when the text
// is not that.
std::string DecodeSpacedBase64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (!IsSpace(c)) compact.push_back(c);
  }
  auto bytes = DecodeBase64(compact);
  // A failed decoding becomes an empty string, which the length check in Parse then refuses.
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::string SignatureObjectName(const std::string& object) { return object + ".sig"; }

Result<PublisherKey> PublisherKey::Parse(std::string_view text) {
  const Error refused = Errorf(
      "the publisher key (VYRA_RELEASE_PUBLIC_KEY) is not an Ed25519 public key in PEM or "
      "the Base64 of its 32 bytes");
  EVP_PKEY* key = nullptr;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    // The BIO reads straight from `text` without copying it, so it is freed before this function
    // returns.
    BIO* pem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (pem != nullptr) key = PEM_read_bio_PUBKEY(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
  } else if (const std::string raw = DecodeSpacedBase64(text); raw.size() == kRawKeyBytes) {
    key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  }
  if (key == nullptr) return refused;
  PublisherKey parsed;
  // Ownership is taken before the type check, so a key of the wrong type is freed on refusal.
  parsed.key_.reset(key, EVP_PKEY_free);
  // PEM can hold other kinds of public key, such as RSA, which parse without error.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return refused;
  return parsed;
}

// A missing key, a signature of the wrong length and an OpenSSL failure all count as not verified.
// Only a result of exactly 1 is a match, as errors may be negative.
bool PublisherKey::Verifies(std::string_view message, std::string_view signature) const {
  if (!key_ || signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the whole
  // message goes in one call.
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace vyra::updater
