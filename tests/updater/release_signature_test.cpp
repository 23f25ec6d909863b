// The publisher key as the build setting gives it, and what it accepts as a
// signature of a release.
#include "updater/release_signature.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vyra::updater {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Ed25519 needs no parameters beyond its name, so this helper passes none. An EC key also needs
// its curve as a further argument, which is why the P-256 key has a helper of its own.
KeyPtr NewKey(const char* algorithm) {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm), EVP_PKEY_free);
}

KeyPtr NewP256Key() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text has to be copied
  // before BIO_free releases it.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return pem;
}

std::string RawPublicBase64(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &size);
  // EVP_EncodeBlock writes 4 characters for each 3 bytes or part of them, then a terminating NUL.
  // The 32 key bytes give 44 characters plus the NUL, so 64 is room enough, and the resize to the
  // returned length drops the rest.
  std::string text(64, '\0');
  text.resize(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw, static_cast<int>(size)));
  return text;
}

std::string Sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // An Ed25519 signature is 64 bytes long, so the buffer has its exact size from the start.
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing. OpenSSL signs with such a
  // key only in one shot, hence EVP_DigestSign over the whole message rather than update calls.
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key);
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return signature;
}

TEST(PublisherKey, PemOrBase64OfTheRawKeyAndOnlyEd25519) {
  KeyPtr publisher = NewKey("ED25519");
  const std::string release = "#!/bin/sh\necho release\n";
  const std::string signature = Sign(publisher.get(), release);
  // The third text has white space around the Base64, so Parse has to tolerate blanks and a line
  // end at the edges.
  for (const std::string& text : {PublicPem(publisher.get()), RawPublicBase64(publisher.get()),
                                  "  " + RawPublicBase64(publisher.get()) + "\n"}) {
    auto key = PublisherKey::Parse(text);
    ASSERT_TRUE(key.ok()) << text;
    EXPECT_TRUE(key->Verifies(release, signature));
  }

  const std::string refused =
      "the publisher key (VYRA_RELEASE_PUBLIC_KEY) is not an Ed25519 public key in PEM or the "
      "Base64 of its 32 bytes";
  KeyPtr p256 = NewP256Key();
  // Two of these are well-formed Base64 of the wrong length: dropping 4 characters leaves 29
  // bytes, and four leading A's make it 35. The P-256 PEM is a sound public key of another
  // algorithm.
  for (const std::string& text : std::vector<std::string>{
           PublicPem(p256.get()),
           RawPublicBase64(publisher.get()).substr(4),
           "AAAA" + RawPublicBase64(publisher.get()),
           "not base64 at all!",
           "-----BEGIN PUBLIC KEY-----\ngarbage\n-----END PUBLIC KEY-----\n",
           "",
       }) {
    auto key = PublisherKey::Parse(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error().Text(), refused);
  }
}

TEST(PublisherKey, OnlyThePublishersSignatureOfTheseVeryBytesVerifies) {
  KeyPtr publisher = NewKey("ED25519");
  KeyPtr someone_else = NewKey("ED25519");
  auto key = PublisherKey::Parse(RawPublicBase64(publisher.get()));
  ASSERT_TRUE(key.ok());
  const std::string release(100000, 'r');
  const std::string signature = Sign(publisher.get(), release);
  // The untouched pair has to verify first, so that each refusal below comes from the one thing
  // its case changed.
  ASSERT_TRUE(key->Verifies(release, signature));

  std::string flipped = release;
  // Flipping the lowest bit turns the r in the middle into an s and keeps the length the same.
  flipped[50000] ^= 1;
  std::string bad_signature = signature;
  bad_signature[10] ^= 1;
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
  };
  for (const Case& c : std::vector<Case>{
           {"one bit of the release changed", flipped, signature},
           {"a byte more", release + "x", signature},
           {"one bit of the signature changed", release, bad_signature},
           {"signed by someone else", release, Sign(someone_else.get(), release)},
           {"a signature cut short", release, signature.substr(0, 63)},
           {"no signature", release, ""},
       }) {
    EXPECT_FALSE(key->Verifies(c.message, c.signature)) << c.name;
  }
  EXPECT_EQ(SignatureObjectName("linux/amd64/latest/vyra"), "linux/amd64/latest/vyra.sig");
}

}  // namespace
}  // namespace vyra::updater
