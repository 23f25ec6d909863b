// Everything that speaks HTTP over a socket, on Beast and Asio: the client's
// exchange and the server. They share this one translation unit because
// those headers are slow to compile; what needs no socket is in url.cpp and
// tls.cpp.

// Beast speaks std::string_view, like the rest of the program.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/client.h"
#include "http/parts.h"
#include "http/server.h"
#include "http/tls.h"
#include "util/base64.h"

namespace vyra::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Everything runs on an io_context of ours; naming its executor rather than
// Asio's type-erased default keeps much code, and start-up work, out of the
// program.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using TcpStream = beast::basic_stream<tcp, Executor>;

// Largest head (start line and header fields) either side accepts.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

bool IsHttpError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Sockets are close-on-exec from the start: the program runs git, ssh and the
// browser, which must inherit neither a connection nor the listener's port.
template <class Handle>
error_code OpenSocket(Handle& socket, const typename Handle::protocol_type& protocol) {
  error_code ec;
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// ---------------------------------------------------------------- client

// How often a wait looks at the command's cancellation switch.
constexpr std::chrono::milliseconds kPollSlice{50};
constexpr std::string_view kUserAgent = "vyra";
// A peer that keeps sending interim (1xx) answers is not answering.
constexpr int kMaxInterimResponses = 16;
constexpr std::size_t kReadSize = 64 * 1024;

// Whether the caller's header is one the client writes itself.
bool IsManagedHeader(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
         beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Host") ||
         beast::iequals(name, "Proxy-Authorization");
}

Error CheckRequest(const Request& request) {
  if (!IsToken(request.method)) return Errorf("invalid request method {:?}", request.method);
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Errorf("invalid header name {:?}", name);
    // The value is not shown: it may be a credential.
    if (!IsFieldValue(value)) return Errorf("invalid value for header {}", name);
  }
  return {};
}

std::string BasicCredentials(const ProxyRoute& route) {
  return "Basic " + EncodeBase64(route.user + ":" + route.password);
}

// The result of one asynchronous operation, filled by its handler.
struct Completion {
  bool done = false;
  error_code ec;
  std::size_t bytes = 0;
};

struct OnDone {
  Completion* completion;
  void operator()(const error_code& ec) const {
    completion->ec = ec;
    completion->done = true;
  }
  void operator()(const error_code& ec, std::size_t bytes) const {
    completion->ec = ec;
    completion->bytes = bytes;
    completion->done = true;
  }
};

// Runs one network step at a time on a private io_context and ends it when
// the command is cancelled or a limit passes: the limit of the step, that of
// the whole exchange, or the transfer rule of a sink.
class Waits {
 public:
  Waits(const Context& ctx, const ClientOptions& options, bool sink)
      : ctx_(ctx),
        options_(options),
        started_(Clock::now()),
        mark_(started_),
        transfer_rule_(sink && options.min_transfer_window.count() > 0) {}

  asio::io_context& io() { return io_; }
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }

  // Counts bytes of the answer for the transfer rule.
  void Arrived(std::size_t bytes) {
    since_mark_ += bytes;
    if (since_mark_ >= options_.min_transfer_bytes) {
      mark_ = Clock::now();
      since_mark_ = 0;
    }
  }

  // Starts an operation on `socket` (`start` is given its handler) and runs
  // the io_context until it ends. When it is cut short, the socket is closed
  // and the error says why; otherwise `done` holds the operation's result.
  template <class Start>
  Error Run(std::string_view doing, Socket& socket, Start&& start, Completion& done) {
    if (ctx_.Cancelled()) return Ended(Limit::kCancelled, doing);
    done = Completion();
    start(OnDone{&done});
    return Until(
        doing, [&] { return done.done; },
        [&](Clock::time_point until) {
          if (io_.stopped()) io_.restart();
          io_.run_one_until(until);
        },
        [&] {
          error_code ignored;
          socket.close(ignored);
        },
        /*drain=*/true);
  }

  // Lets `step(until)` make progress until `done()`. When the context is
  // cancelled or a limit passes, `abort()` is called and, with `drain`, the
  // steps go on until the aborted work has finished.
  template <class Done, class Step, class Abort>
  Error Until(std::string_view doing, Done&& done, Step&& step, Abort&& abort, bool drain) {
    Clock::time_point deadline;
    const Limit limit = NextDeadline(&deadline);
    Limit ended = Limit::kNone;
    while (!done()) {
      if (ended == Limit::kNone) {
        if (ctx_.Cancelled()) {
          ended = Limit::kCancelled;
        } else if (limit != Limit::kNone && Clock::now() >= deadline) {
          ended = limit;
        }
        if (ended != Limit::kNone) {
          abort();
          if (!drain) break;
        }
      }
      Clock::time_point until = Clock::now() + kPollSlice;
      if (ended == Limit::kNone && limit != Limit::kNone && deadline < until) until = deadline;
      step(until);
    }
    return ended == Limit::kNone ? Error() : Ended(ended, doing);
  }

 private:
  enum class Limit { kNone, kStep, kWhole, kTransfer, kCancelled };

  // The earliest limit on the step starting now.
  Limit NextDeadline(Clock::time_point* at) const {
    Limit limit = Limit::kNone;
    auto consider = [&](Limit candidate, Clock::time_point when) {
      if (limit == Limit::kNone || when < *at) {
        limit = candidate;
        *at = when;
      }
    };
    if (options_.overall_timeout.count() > 0) {
      consider(Limit::kWhole, started_ + options_.overall_timeout);
    }
    if (options_.io_timeout.count() > 0) consider(Limit::kStep, Clock::now() + options_.io_timeout);
    if (transfer_rule_) consider(Limit::kTransfer, mark_ + options_.min_transfer_window);
    return limit;
  }

  Error Ended(Limit limit, std::string_view doing) const {
    switch (limit) {
      case Limit::kStep:
        return Errorf("{} {}: timed out after {}", doing, peer_,
                      FormatDuration(options_.io_timeout));
      case Limit::kWhole:
        return Errorf("{} {}: no complete answer within {}", doing, peer_,
                      FormatDuration(options_.overall_timeout));
      case Limit::kTransfer:
        return Errorf("{} {}: fewer than {} bytes arrived within {}", doing, peer_,
                      options_.min_transfer_bytes, FormatDuration(options_.min_transfer_window));
      case Limit::kCancelled:
      case Limit::kNone:
        break;
    }
    return Errorf("{} {}: cancelled", doing, peer_);
  }

  asio::io_context io_{1};
  const Context& ctx_;
  const ClientOptions& options_;
  std::string peer_;
  const Clock::time_point started_;
  Clock::time_point mark_;
  std::size_t since_mark_ = 0;
  const bool transfer_rule_;
};

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, so
// a lookup that is cancelled or runs out of time is left to finish there.
struct Lookup {
  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // the rest is guarded by mutex until done
  int status = 0;
  int error_number = 0;
  addrinfo* found = nullptr;
};

Result<std::vector<tcp::endpoint>> Resolve(Waits& waits, const std::string& host, int port) {
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, static_cast<uint16_t>(port))};

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      int error_number = errno;
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->status = status;
      lookup->error_number = error_number;
      lookup->found = found;
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Errorf("cannot resolve {}: {}", host, e.what());
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  Error waited = waits.Until(
      "resolve", [&] { return lookup->done; },
      [&](Clock::time_point until) {
        lookup->finished.wait_until(lock, until, [&] { return lookup->done; });
      },
      [] {}, /*drain=*/false);
  if (waited) return waited;
  if (lookup->status != 0) {
    return Errorf("cannot resolve {}: {}", host,
                  lookup->status == EAI_SYSTEM
                      ? std::system_category().message(lookup->error_number)
                      : std::string(gai_strerror(lookup->status)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* info = lookup->found; info != nullptr; info = info->ai_next) {
    if (info->ai_family != AF_INET && info->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), info->ai_addr, info->ai_addrlen);
    endpoint.resize(info->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

// Connects to `hop`, trying each address its name resolves to.
Error Connect(Waits& waits, const Url& hop, Socket& socket) {
  auto endpoints = Resolve(waits, hop.host, hop.port);
  if (!endpoints.ok()) return endpoints.error();
  error_code ec;
  const bool literal = (asio::ip::make_address(hop.host, ec), !ec);
  std::string failure = "no address";
  for (const tcp::endpoint& endpoint : *endpoints) {
    std::string where =
        literal ? waits.peer()
                : fmt::format("{} ({})", waits.peer(),
                              JoinHostPort(endpoint.address().to_string(), endpoint.port()));
    socket.close(ec);
    if (error_code opened = OpenSocket(socket, endpoint.protocol())) {
      failure = fmt::format("cannot connect to {}: {}", where, opened.message());
      continue;
    }
    Completion done;
    Error waited = waits.Run(
        "connect to", socket, [&](OnDone handler) { socket.async_connect(endpoint, handler); },
        done);
    if (waited) return waited;
    if (!done.ec) {
      socket.set_option(tcp::no_delay(true), ec);
      return {};
    }
    failure = fmt::format("cannot connect to {}: {}", where, done.ec.message());
  }
  return Error::Plain(failure);
}

// What a failed read of the answer means, in words.
Error ReadError(const Waits& waits, const error_code& ec, bool in_head, bool got_some,
                const std::string& origin, std::size_t limit) {
  const std::string& peer = waits.peer();
  if (ec == bhttp::error::body_limit) {
    return Errorf("response body from {} is larger than the limit of {} bytes", origin, limit);
  }
  if (ec == bhttp::error::header_limit) {
    return Errorf("response header from {} is larger than {} bytes", peer, kMaxHeadBytes);
  }
  const bool truncated = ec == asio::ssl::error::stream_truncated;
  const bool closed = truncated || ec == bhttp::error::end_of_stream ||
                      ec == bhttp::error::partial_message || ec == asio::error::eof;
  if (closed && in_head && !got_some) {
    return Errorf("{} closed the connection without answering", peer);
  }
  if (closed && in_head) {
    return Errorf("{} closed the connection in the middle of the response header", peer);
  }
  // Without close_notify a closed connection may as well be an attacker's
  // cut, so even a body that runs until the close is not taken as whole.
  if (truncated) {
    return Errorf(
        "{} closed the connection without TLS close_notify before the body was known "
        "to be complete",
        peer);
  }
  if (closed) return Errorf("{} closed the connection before the end of the body", peer);
  if (IsHttpError(ec)) return Errorf("malformed response from {}: {}", peer, ec.message());
  return Errorf("read from {}: {}", peer, ec.message());
}

// Asks an HTTP proxy for a tunnel to `origin` with CONNECT.
Error OpenTunnel(Waits& waits, Socket& socket, const ProxyRoute& proxy, const std::string& origin) {
  bhttp::request<bhttp::empty_body> connect(bhttp::verb::connect, origin, 11);
  connect.set(bhttp::field::host, origin);
  if (!proxy.user.empty()) connect.set(bhttp::field::proxy_authorization, BasicCredentials(proxy));
  Completion done;
  Error waited = waits.Run(
      "write to", socket, [&](OnDone handler) { bhttp::async_write(socket, connect, handler); },
      done);
  if (waited) return waited;
  if (done.ec) return Errorf("write to {}: {}", waits.peer(), done.ec.message());

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.header_limit(kMaxHeadBytes);
  // A tunnel's answer has no body; a refusal's body is not read.
  answer.skip(true);
  waited = waits.Run(
      "read from", socket,
      [&](OnDone handler) { bhttp::async_read_header(socket, buffer, answer, handler); }, done);
  if (waited) return waited;
  if (done.ec) return ReadError(waits, done.ec, true, answer.got_some(), origin, 0);
  const auto& head = answer.get();
  if (head.result_int() / 100 != 2) {
    return Errorf("{} refused the tunnel to {}: {} {}", waits.peer(), origin, head.result_int(),
                  std::string(head.reason()));
  }
  // The server speaks first only after our TLS hello; bytes before it would
  // be lost in the buffer, so they are refused.
  if (buffer.size() != 0) {
    return Errorf("{} sent data before the tunnel to {} was open", waits.peer(), origin);
  }
  return {};
}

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
  std::string bare_host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  message.set(bhttp::field::host, default_port ? bare_host : x.origin);
  if (HeaderValue(x.request.headers, "User-Agent").empty()) {
    message.set(bhttp::field::user_agent, kUserAgent);
  }
  for (const auto& [name, value] : x.request.headers) {
    if (!IsManagedHeader(name)) message.insert(name, value);
  }
  const std::string& method = x.request.method;
  if (!x.request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    message.content_length(x.request.body.size());
  }
  if (absolute && !x.route.user.empty()) {
    message.set(bhttp::field::proxy_authorization, BasicCredentials(x.route));
  }
  message.set(bhttp::field::connection, "close");
  message.body() = {x.request.body.data(), x.request.body.size()};

  Completion done;
  Error waited = waits.Run(
      "write to", socket, [&](OnDone handler) { bhttp::async_write(stream, message, handler); },
      done);
  if (waited) return waited;
  // A server may answer (say 413) and close before taking the whole body;
  // its answer explains more than the failed write.
  Error write_error;
  if (done.ec) write_error = Errorf("write to {}: {}", waits.peer(), done.ec.message());

  const std::size_t limit = x.options.max_body_bytes;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    // boost::none would mean no limit, but this Beast then refuses every
    // Content-Length; the largest limit is none in practice.
    parser->body_limit(x.sink != nullptr ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit));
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
    if (status >= 200 || status == 101) break;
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
    body.data = chunk.data();
    body.size = chunk.size();
    waited = waits.Run(
        "read from", socket,
        [&](OnDone handler) { bhttp::async_read_some(stream, buffer, *parser, handler); }, done);
    if (waited) return waited;
    waits.Arrived(done.bytes);
    if (done.ec == bhttp::error::need_buffer) done.ec = {};
    if (done.ec) return ReadError(waits, done.ec, false, true, x.origin, limit);
    std::string_view piece(chunk.data(), chunk.size() - parser->get().body().size);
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
  if (!x.https) return Talk(waits, socket, socket, x);

  asio::ssl::context tls_context(ssl_ctx.release());
  asio::ssl::stream<Socket&> tls(socket, tls_context);
  VerifyPeerName(tls.native_handle(), x.url.host);
  Completion done;
  Error waited = waits.Run(
      "TLS handshake with", socket,
      [&](OnDone handler) { tls.async_handshake(asio::ssl::stream_base::client, handler); }, done);
  if (waited) return waited;
  if (done.ec) {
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
  if (answer.ok() || !x.route.via_proxy || x.sink_failed) return answer;
  // Through a proxy, a failure names the proxy, the variable that chose it
  // and the origin that was wanted.
  return Errorf("{}, reaching {} {}", answer.error().Text(), x.origin, x.route.Via())
      .WithHint(x.route.Hint(x.origin));
}

// ---------------------------------------------------------------- server

// How long a connection stays open after the answer to take what the client
// still sends, so that closing does not reset the answer before it is read.
constexpr std::chrono::seconds kLinger{1};
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRest{50};

ServerResponse PlainResponse(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text) + "\n"};
}

// The answer in Beast's form; a handler's answer that cannot be sent as it
// is becomes a 500, which is easier to notice than a mangled header.
bhttp::response<bhttp::string_body> MakeAnswer(const ServerResponse& response, bool head_request) {
  bool valid = response.status >= 100 && response.status <= 999;
  for (const auto& [name, value] : response.headers) {
    valid = valid && IsToken(name) && IsFieldValue(value);
  }
  if (!valid) {
    return MakeAnswer(PlainResponse(500, "the handler's response was invalid"), head_request);
  }
  bhttp::response<bhttp::string_body> answer;
  answer.version(11);
  answer.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    answer.insert(name, value);
  }
  const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodiless) {
    answer.content_length(response.body.size());
    if (!head_request) answer.body() = response.body;
  }
  answer.set(bhttp::field::connection, "close");
  return answer;
}

class ServerCore;

// One accepted connection: it reads one request, hands it to the handler and
// writes the answer. Everything but the handler runs on the server's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { kHead, kBody, kHandler, kAnswer, kClosing, kClosed };

  explicit Session(ServerCore* core);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual void Start() = 0;
  // Ends the connection at once; pending operations end with an error.
  virtual void Close() = 0;
  virtual void Reply(const ServerResponse& response, bool head_request) = 0;

  Phase phase() const { return phase_; }
  // Whether the connection is open and its request not read yet.
  bool WaitsForRequest() const { return phase_ == Phase::kHead || phase_ == Phase::kBody; }

 protected:
  ServerCore* core_;
  Phase phase_ = Phase::kHead;
};

// A handler's thread and whether it has finished, so it can be joined.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// The server's state; Server::State is this, under the name the public
// header gives it.
class ServerCore {
 public:
  ServerCore(ServerOptions options, Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}

  const ServerOptions& options() const { return options_; }
  asio::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }
  bool stopping() const { return stopping_.load(); }

  Result<int> Listen(const tcp::endpoint& endpoint, SslCtxPtr tls);
  Error StartThread();
  void Stop();

  // Called by sessions.
  void Opened();
  void Ended();
  void RunHandler(const std::shared_ptr<Session>& session, ServerRequest request,
                  bool head_request);

 private:
  void Accept();
  void Accepted(int fd);
  // Closes the connection that has waited longest for its request.
  bool EvictOne();
  bool HasWaitingRequest();
  void CloseUnanswered();
  int Open() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }

  const ServerOptions options_;
  const Handler handler_;
  std::optional<asio::ssl::context> tls_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  Acceptor acceptor_{io_};
  Timer rest_{io_};
  std::thread io_thread_;
  std::atomic<bool> stopping_{false};

  // Touched on the server's thread only.
  std::list<std::weak_ptr<Session>> sessions_;  // in the order accepted
  bool accepting_ = false;

  std::mutex mu_;
  std::condition_variable idle_;
  int open_ = 0;               // guarded by mu_
  std::list<Worker> workers_;  // guarded by mu_
  std::mutex join_mu_;
};

// The server whose handler the current thread runs, so that Stop from a
// handler does not wait for itself.
thread_local const ServerCore* serving_core = nullptr;

Session::Session(ServerCore* core) : core_(core) { core_->Opened(); }
Session::~Session() { core_->Ended(); }

template <class Stream>
class StreamSession final : public Session {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, TcpStream>;

  template <class... Extra>
  StreamSession(ServerCore* core, Socket socket, Extra&... extra)
      : Session(core), stream_(std::move(socket), extra...) {}

  void Start() override {
    Lowest().expires_after(core_->options().head_timeout);
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](const error_code& ec) {
                                if (ec) return self->Close();
                                self->ReadHead();
                              });
    } else {
      ReadHead();
    }
  }

  void Close() override {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    Lowest().close();
  }

  void Reply(const ServerResponse& response, bool head_request) override {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kAnswer;
    answer_.emplace(MakeAnswer(response, head_request));
    Lowest().expires_after(core_->options().io_timeout);
    bhttp::async_write(stream_, *answer_, [self = Self()](const error_code& ec, std::size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

 private:
  std::shared_ptr<StreamSession> Self() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }
  TcpStream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(static_cast<std::uint64_t>(core_->options().max_body_bytes));
    // The head's deadline set at the start still runs: trickling bytes does
    // not extend it.
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = Self()](const error_code& ec, std::size_t) { self->HeadRead(ec); });
  }

  // A request that cannot be served is answered when it was at least HTTP;
  // a connection that ended or timed out is closed.
  void Refuse(const error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      return Reply(PlainResponse(431, "request header too large"), false);
    }
    if (ec == bhttp::error::body_limit) {
      return Reply(PlainResponse(413, "request body too large"), head_request_);
    }
    if (IsHttpError(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return Reply(PlainResponse(400, "malformed request: " + ec.message()), head_request_);
    }
    Close();
  }

  void HeadRead(const error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Refuse(ec);
    const auto& head = parser_->get();
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    head_request_ = request_.method == "HEAD";
    for (const auto& field : head) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (head.version() != 10 && head.version() != 11) {
      return Reply(PlainResponse(400, "malformed request: unsupported protocol version"),
                   head_request_);
    }
    auto target = SplitTarget(request_.target);
    if (!target.ok()) {
      return Reply(PlainResponse(400, "malformed request: " + target.error().Text()),
                   head_request_);
    }
    request_.path = std::move(target->path);
    request_.query = std::move(target->query);

    phase_ = Phase::kBody;
    Lowest().expires_after(core_->options().io_timeout);
    if (parser_->is_done()) return BodyRead({});
    if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      continue_.emplace(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *continue_, [self = Self()](const error_code& ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = Self()](const error_code& ec, std::size_t) { self->BodyRead(ec); });
  }

  void BodyRead(const error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Refuse(ec);
    request_.body = std::move(parser_->get().body());
    parser_.reset();
    phase_ = Phase::kHandler;
    Lowest().expires_never();
    core_->RunHandler(shared_from_this(), std::move(request_), head_request_);
  }

  // Tells the client nothing more is coming and reads what it still sends
  // until it closes, for a short while.
  void Linger() {
    phase_ = Phase::kClosing;
    if (core_->stopping()) {
      error_code ignored;
      Lowest().socket().shutdown(asio::socket_base::shutdown_send, ignored);
      return Close();
    }
    Lowest().expires_after(kLinger);
    if constexpr (kTls) {
      stream_.async_shutdown([self = Self()](const error_code&) { self->Close(); });
    } else {
      error_code ignored;
      Lowest().socket().shutdown(asio::socket_base::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    Lowest().async_read_some(asio::buffer(scratch_),
                             [self = Self()](const error_code& ec, std::size_t) {
                               if (ec) return self->Close();
                               self->Drain();
                             });
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  ServerRequest request_;
  bool head_request_ = false;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  std::optional<bhttp::response<bhttp::string_body>> answer_;
  char scratch_[4096];
};

using PlainSession = StreamSession<TcpStream>;
using TlsSession = StreamSession<asio::ssl::stream<TcpStream>>;

Result<int> ServerCore::Listen(const tcp::endpoint& endpoint, SslCtxPtr tls) {
  if (tls) tls_.emplace(tls.release());
  error_code ec;
  if ((ec = OpenSocket(acceptor_, endpoint.protocol()))) return Error::Plain(ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
  acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) return Error::Plain(ec.message());
  tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return Error::Plain(ec.message());
  return static_cast<int>(bound.port());
}

Error ServerCore::StartThread() {
  asio::post(io_, [this] { Accept(); });
  try {
    io_thread_ = std::thread([this] {
      // A failure inside one connection's work must not end everyone's.
      while (true) {
        try {
          io_.run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  } catch (const std::system_error& e) {
    return Error::Plain(e.what());
  }
  return {};
}

void ServerCore::Accept() {
  if (stopping() || accepting_ || !acceptor_.is_open()) return;
  sessions_.remove_if([](const std::weak_ptr<Session>& session) { return session.expired(); });
  // With every connection's request read, new ones wait in the backlog until
  // one ends; otherwise they are taken and the longest wait gives way.
  if (Open() >= options_.max_connections && !HasWaitingRequest()) return;
  accepting_ = true;
  acceptor_.async_wait(asio::socket_base::wait_read, [this](const error_code& ec) {
    accepting_ = false;
    if (ec == asio::error::operation_aborted || stopping()) return;
    int fd = ec ? -1 : accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!ec && errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
        return Accept();
      }
      // Out of descriptors or memory: rest a little instead of spinning.
      rest_.expires_after(kAcceptRest);
      rest_.async_wait([this](const error_code& waited) {
        if (!waited) Accept();
      });
      return;
    }
    Accepted(fd);
    Accept();
  });
}

void ServerCore::Accepted(int fd) {
  Socket socket(io_);
  error_code ec;
  socket.assign(acceptor_.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // An answer goes out as a head and a body: without this the body waits for
  // the peer's delayed acknowledgement of the head.
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Session> session;
  if (tls_) {
    session = std::make_shared<TlsSession>(this, std::move(socket), *tls_);
  } else {
    session = std::make_shared<PlainSession>(this, std::move(socket));
  }
  sessions_.push_back(session);
  session->Start();
  if (Open() > options_.max_connections) EvictOne();
}

bool ServerCore::HasWaitingRequest() {
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && session->WaitsForRequest()) return true;
  }
  return false;
}

bool ServerCore::EvictOne() {
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && session->WaitsForRequest()) {
      session->Close();
      return true;
    }
  }
  return false;
}

// What Stop does on the server's thread: no more connections, and those
// whose request has not reached the handler, or whose answer is written, end.
void ServerCore::CloseUnanswered() {
  error_code ignored;
  acceptor_.close(ignored);
  rest_.cancel();
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (!session) continue;
    Session::Phase phase = session->phase();
    if (phase != Session::Phase::kHandler && phase != Session::Phase::kAnswer) session->Close();
  }
}

void ServerCore::Opened() {
  std::lock_guard<std::mutex> lock(mu_);
  ++open_;
}

void ServerCore::Ended() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  idle_.notify_all();
  if (!stopping()) asio::post(io_, [this] { Accept(); });
}

void ServerCore::RunHandler(const std::shared_ptr<Session>& session, ServerRequest request,
                            bool head_request) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, session, request = std::move(request), head_request, done]() mutable {
      serving_core = this;
      ServerResponse response;
      try {
        response = handler_(request);
      } catch (...) {
        response = PlainResponse(500, "internal error");
      }
      serving_core = nullptr;
      // The session goes back to the server's thread, which alone touches
      // its connection, and is let go there.
      asio::post(io_, [session = std::move(session), response = std::move(response),
                       head_request]() { session->Reply(response, head_request); });
      done->store(true);
    });
    workers_.push_back({std::move(thread), done});
  } catch (const std::system_error&) {
    session->Close();
  }
}

void ServerCore::Stop() {
  stopping_.store(true);
  asio::post(io_, [this] { CloseUnanswered(); });
  if (serving_core == this) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return open_ == 0; });
  }
  std::lock_guard<std::mutex> join_lock(join_mu_);
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  // Whether or not the thread got to it, the port is free once Stop returns.
  error_code ignored;
  acceptor_.close(ignored);
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

}  // namespace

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
    return Perform(ctx, request, options, sink ? &sink : nullptr);
  } catch (const std::exception& e) {
    return Errorf("{} {}: {}", request.method, request.url, e.what());
  }
}

struct Server::State : ServerCore {
  using ServerCore::ServerCore;
};

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  if (!handler) return Errorf("cannot start a server without a handler");
  std::string address = options.bind_address;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (options.port < 0 || options.port > 65535) {
    return Errorf("cannot listen on port {}: out of range", options.port);
  }
  const std::string where = JoinHostPort(address, options.port);
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    return Errorf("cannot listen on {:?}: the address must be a numeric IP address",
                  options.bind_address);
  }
  SslCtxPtr tls;
  if (!options.tls_certificate_pem.empty() || !options.tls_private_key_pem.empty()) {
    if (options.tls_certificate_pem.empty() || options.tls_private_key_pem.empty()) {
      return Errorf("cannot serve TLS on {}: a certificate and a private key are both needed",
                    where);
    }
    auto ctx = NewServerSslCtx(options.tls_certificate_pem, options.tls_private_key_pem);
    if (!ctx.ok()) return Errorf("cannot serve TLS on {}: {}", where, ctx.error().Text());
    tls = std::move(*ctx);
  }
  try {
    auto state = std::make_shared<State>(options, std::move(handler));
    auto port =
        state->Listen(tcp::endpoint(ip, static_cast<uint16_t>(options.port)), std::move(tls));
    if (!port.ok()) return Errorf("cannot listen on {}: {}", where, port.error().Text());
    if (Error error = state->StartThread()) {
      return Errorf("cannot listen on {}: {}", where, error.Text());
    }
    std::unique_ptr<Server> server(new Server());
    server->port_ = *port;
    server->state_ = std::move(state);
    return server;
  } catch (const std::exception& e) {
    return Errorf("cannot listen on {}: {}", where, e.what());
  }
}

Server::~Server() {
  if (state_) Stop();
}

void Server::Stop() { state_->Stop(); }

}  // namespace vyra::http
