// The client's exchange: one request over a fresh connection, plain or TLS,
// straight or through a proxy, and its answer.

#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/net.h"
#include "http/parts.h"
#include "http/proxy_tunnel.h"
#include "http/tls.h"
#include "http/wait_runtime.h"

namespace vyra::http {
namespace {

// Checks a request, picks its route, connects, and turns the reply into a Response or an error.
// Perform validates the input and prepares the route and TLS context before anything touches the
// network, then Travel opens the socket, adds a proxy tunnel and TLS as needed, and Talk writes
// the request and reads the answer over whichever stream results. One Exchange carries the
// request's settings through these steps, and one Waits runs the socket operations and holds the
// peer name that errors quote.
constexpr std::string_view kUserAgent = "vyra";
// A peer that keeps sending interim (1xx) answers is not answering.
constexpr int kMaxInterimResponses = 16;
// Also the largest piece a sink receives in one call.
constexpr std::size_t kReadSize = 64 * 1024;

// Whether the caller's header is one the client writes itself.
bool IsManagedHeader(std::string_view name) {
  // Talk drops the caller's copies of these without an error, so they cannot contradict the
  // framing, host or proxy credentials it sets itself.
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
         beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Host") ||
         beast::iequals(name, "Proxy-Authorization");
}

// A default Error means the request is acceptable. Headers that Talk later drops are checked too,
// so a malformed Host value still fails the request.
Error CheckRequest(const Request& request) {
  if (!IsToken(request.method)) return Errorf("invalid request method {:?}", request.method);
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Errorf("invalid header name {:?}", name);
    // The value is not shown: it may be a credential.
    if (!IsFieldValue(value)) return Errorf("invalid value for header {}", name);
  }
  return {};
}

// Holds references and a pointer to the caller's objects, so it must not outlive the Perform call
// that builds it.
struct Exchange {
  const Request& request;
  const ClientOptions& options;
  const BodySink* sink;
  Url url;
  ProxyRoute route;
  std::string origin;
  bool https = false;
  // Set when the body's receiver refused a piece: its error is its own, not
  // the route's.
  bool sink_failed = false;
};

// Sends the request over `stream` (plain or TLS over `socket`) and reads the
// answer.
template <class Stream>
Result<Response> Talk(Waits& waits, Stream& stream, Socket& socket, Exchange& x) {
  const Url& url = x.url;
  // The body is sent from the caller's string, never copied.
  bhttp::request<bhttp::span_body<const char>> message;
  message.version(11);
  message.method_string(x.request.method);
  const bool absolute = x.route.via_proxy && !x.https;
  message.target(absolute ? fmt::format("{}://{}{}", url.scheme, x.origin, url.target)
                          : url.target);
  const bool default_port = url.port == (x.https ? 443 : 80);
  // The host is stored without brackets, so "::1" on port 80 has to become "[::1]" here; on a
  // non-default port the origin string is sent instead.
  std::string bare_host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  message.set(bhttp::field::host, default_port ? bare_host : x.origin);
  if (HeaderValue(x.request.headers, "User-Agent").empty()) {
    message.set(bhttp::field::user_agent, kUserAgent);
  }
  // insert adds a field where set would replace it, so a header the caller lists twice is sent
  // twice.
  for (const auto& [name, value] : x.request.headers) {
    if (!IsManagedHeader(name)) message.insert(name, value);
  }
  const std::string& method = x.request.method;
  // An empty POST, PUT or PATCH still announces "Content-Length: 0", while an empty GET sends no
  // length. The method comparison is case-sensitive.
  if (!x.request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    message.content_length(x.request.body.size());
  }
  // For https the credentials belong to the tunnel request; putting them in this message would
  // hand them to the origin.
  if (absolute && !x.route.user.empty()) {
    message.set(bhttp::field::proxy_authorization, BasicCredentials(x.route));
  }
  message.set(bhttp::field::connection, "close");
  message.body() = {x.request.body.data(), x.request.body.size()};

  Completion done;
  Error waited = waits.Run(
      "write to", socket, [&](OnDone handler) { bhttp::async_write(stream, message, handler); },
      done);
  // An error returned by Run ends the exchange at once, while a failure of the operation itself
  // arrives in done.ec and can be judged here.
  if (waited) return waited;
  // A server may answer (say 413) and close before taking the whole body;
  // its answer explains more than the failed write.
  Error write_error;
  if (done.ec) write_error = Errorf("write to {}: {}", waits.peer(), done.ec.message());

  const std::size_t limit = x.options.max_body_bytes;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    // A Beast parser handles a single message, so each interim answer needs a new one. The buffer
    // outlives them because it may already hold the start of the next answer.
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    // boost::none would mean no limit, but this Beast then refuses every
    // Content-Length; the largest limit is none in practice.
    parser->body_limit(x.sink != nullptr ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit));
    // An answer to HEAD may declare a Content-Length with no body after it; without skip the loop
    // below would wait for bytes that never come.
    if (method == "HEAD") parser->skip(true);
    waited = waits.Run(
        "read from", socket,
        [&](OnDone handler) { bhttp::async_read_header(stream, buffer, *parser, handler); }, done);
    if (waited) return waited;
    waits.Arrived(done.bytes);
    if (done.ec) {
      if (write_error) return write_error;
      return ReadError(waits, done.ec, true, parser->got_some(), x.origin, limit);
    }
    const int status = parser->get().result_int();
    // 101 is the one 1xx status that ends the exchange of heads, so it is returned like a final
    // answer.
    if (status >= 200 || status == 101) break;
    // Counting starts at 0, so 16 interim answers are tolerated and the 17th is the error.
    if (interim == kMaxInterimResponses) {
      return Errorf("{} sent too many interim responses", waits.peer());
    }
  }

  Response response;
  const auto& head = parser->get();
  response.status = head.result_int();
  response.reason = std::string(head.reason());
  for (const auto& field : head) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  std::string chunk(kReadSize, '\0');
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    // The parser advances data and shrinks size as it fills the chunk, so both must be reset
    // before each read.
    body.data = chunk.data();
    body.size = chunk.size();
    waited = waits.Run(
        "read from", socket,
        [&](OnDone handler) { bhttp::async_read_some(stream, buffer, *parser, handler); }, done);
    if (waited) return waited;
    waits.Arrived(done.bytes);
    // need_buffer only says that the chunk is full; the next round continues with an emptied one.
    if (done.ec == bhttp::error::need_buffer) done.ec = {};
    if (done.ec) return ReadError(waits, done.ec, false, true, x.origin, limit);
    // body().size is now the space left over: with 5536 of 65536 bytes unused, the piece is 60000
    // bytes long.
    std::string_view piece(chunk.data(), chunk.size() - parser->get().body().size);
    // A read may consume only chunked framing or the end of the body, which gives the receiver
    // nothing.
    if (piece.empty()) continue;
    if (x.sink != nullptr) {
      if (Error error = (*x.sink)(piece)) {
        x.sink_failed = true;
        return error;
      }
    } else {
      response.body.append(piece);
    }
  }
  return response;
}

// Connects along the exchange's route and talks to the origin.
Result<Response> Travel(Waits& waits, Exchange& x, SslCtxPtr ssl_ctx) {
  // hop is the address to dial; x.url keeps naming the origin, which the certificate check below
  // relies on.
  Url hop = x.url;
  if (x.route.via_proxy) {
    hop.host = x.route.host;
    hop.port = x.route.port;
  }
  // Until the tunnel is open, every failure is the proxy's.
  waits.set_peer(x.route.via_proxy ? "proxy " + x.route.proxy : JoinHostPort(hop.host, hop.port));
  Socket socket(waits.io());
  if (Error error = Connect(waits, hop, socket)) return error;
  if (x.route.via_proxy && x.https) {
    if (Error error = OpenTunnel(waits, socket, x.route, x.origin)) return error;
    waits.set_peer(x.origin);
  }
  // Without TLS the stream and the socket that Waits acts on are the same object.
  if (!x.https) return Talk(waits, socket, socket, x);

  // The Asio context takes over the SSL_CTX and frees it, hence release; keeping ownership in
  // ssl_ctx as well would free it twice.
  asio::ssl::context tls_context(ssl_ctx.release());
  asio::ssl::stream<Socket&> tls(socket, tls_context);
  // Must come before the handshake, and uses the origin's host even through a proxy, since the
  // tunnel ends at the origin.
  VerifyPeerName(tls.native_handle(), x.url.host);
  Completion done;
  Error waited = waits.Run(
      "TLS handshake with", socket,
      [&](OnDone handler) { tls.async_handshake(asio::ssl::stream_base::client, handler); }, done);
  if (waited) return waited;
  if (done.ec) {
    // Looked at before done.ec because the verification result tells why a certificate was
    // refused, which the handshake's own error text does not.
    long verified = SSL_get_verify_result(tls.native_handle());
    if (verified != X509_V_OK) {
      return Errorf("TLS handshake with {}: cannot verify the server's certificate: {}",
                    waits.peer(), X509_verify_cert_error_string(verified));
    }
    if (done.ec == asio::error::eof || done.ec == asio::ssl::error::stream_truncated) {
      return Errorf("TLS handshake with {}: connection closed", waits.peer());
    }
    return Errorf("TLS handshake with {}: {}", waits.peer(), done.ec.message());
  }
  return Talk(waits, tls, socket, x);
}

// Bad addresses, headers, proxy settings and CA files all fail here before a connection is opened.
Result<Response> Perform(const Context& ctx, const Request& request, const ClientOptions& options,
                         const BodySink* sink) {
  auto url = ParseUrl(request.url);
  if (!url.ok()) return url.error();
  if (Error error = CheckRequest(request)) return error;
  Exchange x{request, options, sink, std::move(*url), {}, "", false};
  x.https = x.url.scheme == "https";
  x.origin = JoinHostPort(x.url.host, x.url.port);
  auto route = RouteFor(x.url, options.env);
  if (!route.ok()) return route.error();
  x.route = std::move(*route);
  SslCtxPtr ssl_ctx;
  if (x.https) {
    auto made = NewClientSslCtx(options.ca_file);
    if (!made.ok()) return made.error();
    ssl_ctx = std::move(*made);
  }

  Waits waits(ctx, options, sink != nullptr);
  Result<Response> answer = Travel(waits, x, std::move(ssl_ctx));
  // An error from the sink is passed on unchanged, as blaming the proxy for it would mislead.
  if (answer.ok() || !x.route.via_proxy || x.sink_failed) return answer;
  // Through a proxy, a failure names the proxy, the variable that chose it
  // and the origin that was wanted.
  return Errorf("{}, reaching {} {}", answer.error().Text(), x.origin, x.route.Via())
      .WithHint(x.route.Hint(x.origin));
}

}  // namespace

// Exceptions derived from std::exception become errors naming the method and address, so callers
// have one failure path.
Result<Response> Send(const Context& ctx, const Request& request, const ClientOptions& options) {
  try {
    return Perform(ctx, request, options, nullptr);
  } catch (const std::exception& e) {
    return Errorf("{} {}: {}", request.method, request.url, e.what());
  }
}

Result<Response> SendToSink(const Context& ctx, const Request& request,
                            const ClientOptions& options, const BodySink& sink) {
  try {
    // An empty sink counts as none: the body is then kept in the Response, under max_body_bytes.
    return Perform(ctx, request, options, sink ? &sink : nullptr);
  } catch (const std::exception& e) {
    return Errorf("{} {}: {}", request.method, request.url, e.what());
  }
}

}  // namespace vyra::http
