#ifndef VYRA_UTIL_SYS_OPENSSL_ERROR_H_
#define VYRA_UTIL_SYS_OPENSSL_ERROR_H_

#include <string>
#include <string_view>

namespace vyra {

// How much of an OpenSSL error to tell.
enum class OpenSslErrorForm {
  kFull,    // OpenSSL's whole line: "error:<code>:<library>::<reason>"
  kReason,  // only the reason, or the whole line when it has none
};

// The oldest error on this thread's OpenSSL error queue as text, or `fallback`
// when the queue is empty. The queue is cleared, so a later failure is not
// blamed on what is left of this one.
std::string TakeOpenSslError(std::string_view fallback,
                             OpenSslErrorForm form = OpenSslErrorForm::kFull);

}  // namespace vyra

#endif  // VYRA_UTIL_SYS_OPENSSL_ERROR_H_
