#ifndef VYRA_EMULATOR_TLS_H_
#define VYRA_EMULATOR_TLS_H_

// Key material made fresh at every start, so no secret is ever stored.

#include <string>

#include "util/error.h"

namespace vyra::emulator {

struct TlsMaterial {
  std::string ca_pem;           // the self-signed authority clients trust
  std::string server_cert_pem;  // for DNS:localhost and IP:127.0.0.1, signed by the CA
  std::string server_key_pem;
};

// An ECDSA P-256 authority and a server certificate it signed.
Result<TlsMaterial> MakeTlsMaterial();

// A new RSA private key as PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
Result<std::string> MakeRsaPrivateKeyPem(int bits);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_TLS_H_
