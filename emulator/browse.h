#ifndef VYRA_EMULATOR_BROWSE_H_
#define VYRA_EMULATOR_BROWSE_H_

// `vyra-emulator browse`: a stand-in for the user's browser in end-to-end
// tests. It opens an address and follows redirects as a browser would, across
// the sign-in pages and on to the client's loopback listener.

#include <ostream>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra::emulator {

inline constexpr int kMaxRedirects = 10;

// The absolute address a Location header names, resolved against the
// address that answered (RFC 3986 section 5.2): absolute, scheme-relative,
// absolute-path, relative-path and query-only references.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location);

// GETs `url` trusting the roots in `ca_file` (none beyond the system's when
// empty) and follows up to kMaxRedirects redirects, writing "<status> <url>"
// to `out` for each answer. Returns the exit status: 0 when the last answer
// is below 400, 1 otherwise or when a request fails (the reason goes to
// `err`).
int Browse(const std::string& url, const std::string& ca_file, std::ostream& out,
           std::ostream& err);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_BROWSE_H_
