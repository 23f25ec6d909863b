#ifndef VYRA_HTTP_PARTS_H_
#define VYRA_HTTP_PARTS_H_

// The pieces of the module that need no connection, shared by the client and
// the server and kept apart from the Beast code so they are cheap to build,
// test and fuzz. Not part of the module's interface.

#include <chrono>
#include <string>
#include <string_view>

#include "http/client.h"
#include "util/error.h"

namespace vyra::http {

// A proxy address as the environment gives it: ParseUrl rules, except that
// "host:port" without a scheme means http and user information is allowed.
struct ProxyAddress {
  Url url;
  std::string user;  // unescaped; empty when the address names no user
  std::string password;
};
Result<ProxyAddress> ParseProxyAddress(std::string_view text);

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, int port);

// Percent-decoding of a path ("+" stays "+").
Result<std::string> PathUnescape(std::string_view text);

// A request target as a server reads it: origin form ("/a?b"), absolute form
// (as sent to a proxy) or "*".
struct Target {
  std::string path;   // unescaped
  std::string query;  // raw, without "?"
};
Result<Target> SplitTarget(std::string_view target);

// Whether `text` may stand as a header name (a token), and as a header value:
// no control characters except tab, and no surrounding white space (it would
// be lost on the way). Beast writes fields as it is given them, so a value
// with CR LF would start a header of its own.
bool IsToken(std::string_view text);
bool IsFieldValue(std::string_view text);

// "2s" or "1500ms", for error texts.
std::string FormatDuration(std::chrono::milliseconds duration);

}  // namespace vyra::http

#endif  // VYRA_HTTP_PARTS_H_
