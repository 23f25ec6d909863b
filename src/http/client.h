#ifndef VYRA_HTTP_CLIENT_H_
#define VYRA_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/environment.h"
#include "util/error.h"

namespace vyra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive), or empty.
std::string HeaderValue(const Headers& headers, std::string_view name);

// An absolute http or https address split into its parts. `port` is always
// filled (80 or 443 when the address names none); `target` is the path with
// its query, "/" when the address has no path.
struct Url {
  std::string scheme;
  std::string host;  // without brackets for an IPv6 literal
  int port = 0;
  std::string target;
};

// Parses an absolute http:// or https:// address. User information, a
// fragment, an empty host, a bad port and control characters or spaces are
// refused.
Result<Url> ParseUrl(std::string_view url);

// Percent-encoding of a form value or query value (RFC 3986 unreserved
// characters kept, everything else %XX, space as "+") and its reverse.
std::string QueryEscape(std::string_view value);
Result<std::string> QueryUnescape(std::string_view value);

// "a=1&b=2" from ordered pairs, each side escaped with QueryEscape.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The pairs of a query string ("a=1&b=2"), unescaped, in order; a pair that
// does not unescape is an error.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // empty when the body went to a sink
};

// Receives the body piece by piece; an error stops the transfer.
using BodySink = std::function<Error(std::string_view piece)>;

struct ClientOptions {
  // Extra trusted roots (PEM) beside the system's own.
  std::string ca_file;
  // Where HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy
  // are read; unset means no proxy.
  Environment env;
  // Limit on each step: resolving the name, connecting, the TLS handshake,
  // sending the request and each wait for more of the answer; zero means no
  // limit.
  std::chrono::milliseconds io_timeout{0};
  // Limit on the whole exchange, from connecting to the last byte of the
  // answer; zero means no limit.
  std::chrono::milliseconds overall_timeout{0};
  // A larger body held in memory is an error; sinks have no limit.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // A transfer into a sink, which has no overall limit, ends with an error
  // when fewer than `min_transfer_bytes` of the answer arrive within
  // `min_transfer_window`, counted from the start and again each time that
  // many have arrived. A zero window turns the rule off.
  std::size_t min_transfer_bytes = 1024;
  std::chrono::milliseconds min_transfer_window{30000};
};

// Sends one request over a fresh connection (HTTP/1.1, "Connection: close")
// and reads the whole answer. https addresses are verified against the
// trusted roots and the host name; a proxy from the environment is reached
// with CONNECT for https and with an absolute target for http, unless the
// host is listed in NO_PROXY. Redirects are not followed. Transport failures
// are errors, a body cut short among them (a TLS connection closed without
// close_notify cannot end a body); any status is a response. Cancelling `ctx`
// ends the transfer at once, whatever it waits for, with an error naming the
// address and the step, as a limit reached does.
Result<Response> Send(const Context& ctx, const Request& request, const ClientOptions& options);

// As Send, with the body streamed into `sink` instead of kept.
Result<Response> SendToSink(const Context& ctx, const Request& request,
                            const ClientOptions& options, const BodySink& sink);

// The proxy address to use for `url` from the environment, or empty when the
// request goes direct (no proxy set, or the host matches NO_PROXY: "*", an
// exact name, a domain suffix with or without a leading dot, an IP literal,
// each optionally with ":port"). The lower-case spelling of a variable wins
// over the upper-case one when both are set.
std::string ProxyFor(const Url& url, const Environment& env);

// How a connection reaches its origin: straight, or through the HTTP proxy a
// variable names. Every connection of the program (HTTPS, gRPC, git over
// HTTPS) takes its route from here, so calls to one host share one way out.
struct ProxyRoute {
  bool via_proxy = false;
  std::string proxy;  // "host:port" of the proxy
  std::string host;   // the proxy's host and port apart
  int port = 0;
  std::string variable;  // the variable that named it, as spelled
  std::string user;      // proxy credentials, unescaped; empty when none
  std::string password;

  // "via proxy 127.0.0.1:8891 (from HTTPS_PROXY)"; empty when direct.
  std::string Via() const;
  // The hint for a connection that failed on this route: it points at the
  // proxy variable, not at the origin's setting. Empty when direct.
  std::string Hint(std::string_view origin) const;
};

// The route to `url`; an unusable proxy address is an error naming its
// variable.
Result<ProxyRoute> RouteFor(const Url& url, const Environment& env);
// The route of a TLS connection to "host:port" (gRPC, git over HTTPS).
Result<ProxyRoute> RouteForTls(std::string_view host_port, const Environment& env);

// The proxy variables of https connections as the route decision reads them,
// before NO_PROXY exempts any host: the proxy they name (direct when none)
// and the NO_PROXY list with the spelling it came from (empty when unset).
struct HttpsProxySettings {
  Result<ProxyRoute> proxy = ProxyRoute();
  std::string no_proxy_variable;
  std::string no_proxy;
};
HttpsProxySettings HttpsProxyFromEnv(const Environment& env);

// A request that never got an answer (name not resolved, no connection, no
// TLS) names the address tried and the setting that chose it, e.g. "The
// release bucket was tried at https://…; the setting VYRA_STORAGE_API_URL
// chooses that address." A hint the error already has (a proxy's) stays.
Error WithAddressHint(Error error, std::string_view what, std::string_view url,
                      std::string_view setting);

}  // namespace vyra::http

#endif  // VYRA_HTTP_CLIENT_H_
