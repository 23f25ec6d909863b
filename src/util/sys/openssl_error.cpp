/*
 * Takes one code off OpenSSL's error queue, drops the others and formats it.
 */
#include "util/sys/openssl_error.h"

#include <openssl/err.h>

namespace vyra {

std::string TakeOpenSslError(std::string_view fallback, OpenSslErrorForm form) {
  unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int)
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  if (form == OpenSslErrorForm::kReason) {
    // Null means OpenSSL has no reason text for this code.
    if (const char* reason = ERR_reason_error_string(code)) return reason;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace vyra
