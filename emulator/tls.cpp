#include "emulator/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "util/sys/openssl_error.h"

namespace vyra::emulator {
namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* bn) const { BN_free(bn); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

Error OpensslError(const char* what) {
  return Errorf("{}: {}", what, TakeOpenSslError("unknown error"));
}

Result<KeyPtr> NewEcKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpensslError("generating an EC key");
  return key;
}

// Reads a BIO's contents into a string.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> CertPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpensslError("writing a cert");
  return Drain(bio.get());
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpensslError("writing a key");
  }
  return Drain(bio.get());
}

Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpensslError("adding an extension");
  return {};
}

// A certificate for `key` named `common_name`, valid from an hour ago for 30
// days, not yet signed; the issuer name is set by the caller.
Result<CertPtr> NewCert(EVP_PKEY* key, const char* common_name) {
  CertPtr cert(X509_new());
  if (!cert) return OpensslError("making a cert");
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpensslError("making a serial number");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("vyra emulator"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1) {
    return OpensslError("filling a cert");
  }
  return cert;
}

}  // namespace

Result<TlsMaterial> MakeTlsMaterial() {
  auto ca_key = NewEcKey();
  if (!ca_key) return ca_key.error();
  auto ca = NewCert(ca_key->get(), "vyra emulator CA");
  if (!ca) return ca.error();
  X509* ca_cert = ca->get();
  if (X509_set_issuer_name(ca_cert, X509_get_subject_name(ca_cert)) != 1) {
    return OpensslError("naming the CA");
  }
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error error = AddExtension(ca_cert, ca_cert, nid, value)) return error;
  }
  if (X509_sign(ca_cert, ca_key->get(), EVP_sha256()) == 0) return OpensslError("signing the CA");

  auto server_key = NewEcKey();
  if (!server_key) return server_key.error();
  auto server = NewCert(server_key->get(), "localhost");
  if (!server) return server.error();
  X509* server_cert = server->get();
  if (X509_set_issuer_name(server_cert, X509_get_subject_name(ca_cert)) != 1) {
    return OpensslError("naming the issuer");
  }
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"},
        std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
    if (Error error = AddExtension(server_cert, ca_cert, nid, value)) return error;
  }
  if (X509_sign(server_cert, ca_key->get(), EVP_sha256()) == 0) {
    return OpensslError("signing the server cert");
  }

  TlsMaterial material;
  auto ca_pem = CertPem(ca_cert);
  auto cert_pem = CertPem(server_cert);
  auto key_pem = KeyPem(server_key->get());
  if (!ca_pem) return ca_pem.error();
  if (!cert_pem) return cert_pem.error();
  if (!key_pem) return key_pem.error();
  material.ca_pem = *ca_pem;
  material.server_cert_pem = *cert_pem;
  material.server_key_pem = *key_pem;
  return material;
}

Result<std::string> MakeRsaPrivateKeyPem(int bits) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) return OpensslError("generating an RSA key");
  return KeyPem(key.get());
}

}  // namespace vyra::emulator
