#ifndef VYRA_HTTP_TLS_H_
#define VYRA_HTTP_TLS_H_

// OpenSSL contexts for both sides of a connection. Kept out of the Beast code
// so what we trust and present is set up in plain OpenSSL calls, in one place.
// Not part of the module's interface.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra::http {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context that verifies peers against the system's roots plus the
// PEM file `ca_file` (when not empty).
Result<SslCtxPtr> NewClientSslCtx(const std::string& ca_file);
// A server context with a certificate chain and key given as PEM text.
Result<SslCtxPtr> NewServerSslCtx(const std::string& certificate_pem,
                                  const std::string& private_key_pem);

// Makes `ssl` check that the peer's certificate names `host` (a name or an IP
// literal), and sends the name as SNI.
void VerifyPeerName(SSL* ssl, const std::string& host);

}  // namespace vyra::http

#endif  // VYRA_HTTP_TLS_H_
