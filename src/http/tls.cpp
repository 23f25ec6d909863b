#include "http/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <utility>

#include "util/file_text.h"
#include "util/sys/openssl_error.h"

namespace vyra::http {
namespace {

// Debian's bundle of trusted roots, read beside OpenSSL's default locations
// in case those point elsewhere.
constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";

// Refuses to prompt for a pass phrase: keys come from files or memory.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) { return 0; }

bool IsIpLiteral(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

Result<SslCtxPtr> MakeClientSslCtx(const std::string& ca_file, const std::string& pem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx)
    return Errorf("cannot set up TLS: {}",
                  TakeOpenSslError("out of memory", OpenSslErrorForm::kReason));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  X509_STORE_set_default_paths(store);
  if (access(kDebianBundle, R_OK) == 0) X509_STORE_load_file(store, kDebianBundle);
  ERR_clear_error();
  if (ca_file.empty()) return ctx;

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Errorf("CA file {} holds no PEM certificate", ca_file);
  return ctx;
}

}  // namespace

// Reading the system's roots is most of the cost of a connection, so the
// context made for one set of extra roots serves every later request of the
// process; the extra roots are read again each time and a changed file gets
// a context of its own.
Result<SslCtxPtr> NewClientSslCtx(const std::string& ca_file) {
  std::string pem;
  if (!ca_file.empty()) {
    auto read = ReadFileText(ca_file);
    if (!read.ok()) return Errorf("cannot read CA file {}", read.error().Text());
    pem = std::move(*read);
  }
  // Kept for the whole process, never destroyed: requests may still run
  // while it exits.
  static std::mutex mutex;
  static auto* made = new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
  std::lock_guard lock(mutex);
  auto key = std::make_pair(ca_file, pem);
  auto found = made->find(key);
  if (found == made->end()) {
    auto ctx = MakeClientSslCtx(ca_file, pem);
    if (!ctx.ok()) return ctx.error();
    found = made->emplace(std::move(key), ctx->release()).first;
  }
  SSL_CTX_up_ref(found->second);
  return SslCtxPtr(found->second);
}

Result<SslCtxPtr> NewServerSslCtx(const std::string& certificate_pem,
                                  const std::string& private_key_pem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx)
    return Errorf("cannot set up TLS: {}",
                  TakeOpenSslError("out of memory", OpenSslErrorForm::kReason));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  BIO* certs = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* leaf = PEM_read_bio_X509(certs, nullptr, NoPassphrase, nullptr);
  bool used = leaf != nullptr && SSL_CTX_use_certificate(ctx.get(), leaf) == 1;
  X509_free(leaf);
  while (used) {
    X509* extra = PEM_read_bio_X509(certs, nullptr, NoPassphrase, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) X509_free(extra);
  }
  BIO_free(certs);
  if (!used)
    return Errorf("invalid TLS certificate: {}",
                  TakeOpenSslError("no PEM certificate", OpenSslErrorForm::kReason));
  ERR_clear_error();

  BIO* key_bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, NoPassphrase, nullptr);
  BIO_free(key_bio);
  used = key != nullptr && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  EVP_PKEY_free(key);
  if (!used)
    return Errorf("invalid TLS private key: {}",
                  TakeOpenSslError("no PEM private key", OpenSslErrorForm::kReason));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return Errorf("the TLS private key does not belong to the certificate");
  }
  return ctx;
}

void VerifyPeerName(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

}  // namespace vyra::http
