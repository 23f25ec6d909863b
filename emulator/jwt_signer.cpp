/*
 * Generates an RSA key pair and signs JSON claims with it as RS256 tokens. Make builds a complete
 * signer: it creates the key, derives the key id and the PEM text from the public half, and hands
 * the object over only when those steps have succeeded. Sign then reads the key and id without
 * changing them and keeps its OpenSSL context local to the call.
 */
#include "emulator/jwt_signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "util/base64.h"
#include "util/sys/openssl_error.h"

namespace vyra::emulator {
namespace {

Error OpensslError(const char* what) {
  return Errorf("{}: {}", what, TakeOpenSslError("unknown error"));
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4U];
    out += kHex[bytes[i] & 0xFU];
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<JwtSigner>> JwtSigner::Make() {
  std::unique_ptr<JwtSigner> signer(new JwtSigner());
  // The key size travels through a variadic parameter that is read back as size_t, so the cast
  // must stay: a plain int could have the wrong width.
  signer->key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  if (signer->key_ == nullptr) return OpensslError("generating an RSA key");

  int der_size = i2d_PUBKEY(signer->key_, nullptr);
  if (der_size <= 0) return OpensslError("encoding the public key");
  std::vector<unsigned char> der(static_cast<std::size_t>(der_size));
  // i2d_PUBKEY moves the pointer it is given past the bytes it writes, so it gets a copy and
  // der.data() still marks the start.
  unsigned char* cursor = der.data();
  if (i2d_PUBKEY(signer->key_, &cursor) != der_size) return OpensslError("encoding the public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    return OpensslError("hashing the public key");
  }
  // Twenty of the 32 digest bytes give the 40 hex digits of the id.
  signer->key_id_ = Hex(digest, 20);

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, signer->key_) != 1) {
    BIO_free(bio);
    return OpensslError("writing the public key");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The BIO owns the bytes behind data, so they are copied out before BIO_free.
  signer->public_key_pem_.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return signer;
}

JwtSigner::~JwtSigner() { EVP_PKEY_free(key_); }

Result<std::string> JwtSigner::Sign(const nlohmann::json& claims) const {
  nlohmann::json header = {{"alg", "RS256"}, {"kid", key_id_}, {"typ", "JWT"}};
  std::string input = EncodeBase64Url(header.dump()) + "." + EncodeBase64Url(claims.dump());

  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return OpensslError("signing a token");
  std::size_t signature_size = 0;
  std::vector<unsigned char> signature;
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestSign(context, nullptr, &signature_size,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    // The call without a buffer gave the largest possible size; the next one stores the actual
    // size, which is what the return statement uses.
    signature.resize(signature_size);
    ok = EVP_DigestSign(context, signature.data(), &signature_size,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  }
  EVP_MD_CTX_free(context);
  if (!ok) return OpensslError("signing a token");
  return input + "." +
         EncodeBase64Url(
             std::string_view(reinterpret_cast<const char*>(signature.data()), signature_size));
}

}  // namespace vyra::emulator
