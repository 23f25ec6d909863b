#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "http/conn.h"
#include "http/message.h"

namespace vyra::http {
namespace {

// A peer that goes silent this long while sending its request is dropped,
// so it cannot pin a thread.
constexpr std::chrono::seconds kIoTimeout{10};
// How long a connection stays open after the response to take what the
// client still sends, so that closing does not reset it before it reads.
constexpr std::chrono::seconds kLinger{1};
constexpr std::size_t kReadSize = 64 * 1024;

std::string ErrnoText(int error) { return std::system_category().message(error); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string PeerName(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  return JoinHostPort(text, port);
}

// The path and query of a request target: origin form ("/a?b"), absolute
// form (as sent to a proxy) or "*".
Error SplitTarget(const std::string& target, ServerRequest* request) {
  std::string_view origin_form = target;
  std::string absolute_target;
  if (StartsWithIgnoreCase(target, "http://") || StartsWithIgnoreCase(target, "https://")) {
    auto url = ParseUrl(target);
    if (!url.ok()) return Errorf("invalid request target");
    absolute_target = std::move(url->target);
    origin_form = absolute_target;
  } else if (target == "*") {
    request->path = "*";
    return {};
  } else if (target.front() != '/') {
    return Errorf("invalid request target");
  }
  std::size_t question = origin_form.find('?');
  auto path = PathUnescape(origin_form.substr(0, question));
  if (!path.ok()) return Errorf("invalid escape in the request path");
  request->path = std::move(*path);
  if (question != std::string_view::npos) request->query = origin_form.substr(question + 1);
  return {};
}

// The response in wire form; a handler's answer that cannot be sent as it
// is becomes a 500, which is easier to notice than a mangled header.
std::string FormatResponse(const ServerResponse& response, bool head_request) {
  bool valid = response.status >= 100 && response.status <= 999;
  for (const auto& [name, value] : response.headers) {
    valid = valid && IsToken(name) && IsFieldValue(value);
  }
  if (!valid) {
    return FormatResponse({500,
                           {{"Content-Type", "text/plain; charset=utf-8"}},
                           "the handler's response was invalid\n"},
                          head_request);
  }
  ResponseHead head;
  head.status = response.status;
  head.reason = std::string(ReasonPhrase(response.status));
  for (const auto& header : response.headers) {
    if (EqualsIgnoreCase(header.first, "Content-Length") ||
        EqualsIgnoreCase(header.first, "Transfer-Encoding") ||
        EqualsIgnoreCase(header.first, "Connection")) {
      continue;
    }
    head.headers.push_back(header);
  }
  bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodiless) head.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
  head.headers.emplace_back("Connection", "close");
  std::string out = FormatResponseHead(head);
  if (!bodiless && !head_request) out += response.body;
  return out;
}

ServerResponse PlainResponse(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text) + "\n"};
}

}  // namespace

struct Server::State {
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    close(wake_read);
    close(wake_write);
  }

  ServerOptions options;
  Handler handler;
  SslCtxPtr ssl_ctx;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable idle;
  int active = 0;  // connections being served, guarded by mu

  std::mutex join_mu;
  std::thread accept_thread;  // guarded by join_mu once started

  static void AcceptLoop(std::shared_ptr<State> state);
  static void ServeConnection(std::shared_ptr<State> state, int fd, std::string peer);
  static void Serve(State& state, Conn& conn);
};

namespace {

// The server whose connection the current thread serves, so that Stop from
// a handler does not wait for itself.
thread_local const void* serving_state = nullptr;

void Respond(Conn& conn, const ServerResponse& response, bool head_request) {
  if (!conn.WriteAll(FormatResponse(response, head_request))) conn.Finish(kLinger);
}

}  // namespace

// Reads one request and answers it; I/O failures simply end the connection,
// as there is nobody left to tell.
void Server::State::Serve(State& state, Conn& conn) {
  if (state.ssl_ctx && conn.StartServerTls(state.ssl_ctx.get())) return;
  std::string pending;
  std::size_t head_end = 0;
  std::size_t searched = 0;
  while ((head_end = FindHeadEnd(pending, searched)) == 0) {
    if (pending.size() > kMaxHeadBytes) {
      Respond(conn, PlainResponse(431, "request header too large"), false);
      return;
    }
    searched = pending.size() < 3 ? 0 : pending.size() - 3;
    std::size_t old_size = pending.size();
    pending.resize(old_size + kReadSize);
    auto got = conn.Read(pending.data() + old_size, kReadSize);
    if (!got.ok() || *got == 0) return;
    pending.resize(old_size + *got);
  }
  if (head_end > kMaxHeadBytes) {
    Respond(conn, PlainResponse(431, "request header too large"), false);
    return;
  }
  auto head = ParseRequestHead(std::string_view(pending).substr(0, head_end));
  if (!head.ok()) {
    Respond(conn, PlainResponse(400, "malformed request: " + head.error().Text()), false);
    return;
  }
  pending.erase(0, head_end);
  bool head_request = head->method == "HEAD";

  ServerRequest request;
  request.method = head->method;
  request.target = head->target;
  request.headers = std::move(head->headers);
  auto framing = RequestFraming(request.headers);
  Error target_error = SplitTarget(request.target, &request);
  if (!framing.ok() || target_error) {
    std::string reason = framing.ok() ? target_error.Text() : framing.error().Text();
    Respond(conn, PlainResponse(400, "malformed request: " + reason), head_request);
    return;
  }

  std::size_t limit = state.options.max_body_bytes;
  if (framing->kind == BodyFraming::Kind::kLength && framing->length > limit) {
    Respond(conn, PlainResponse(413, "request body too large"), head_request);
    return;
  }
  if (framing->kind != BodyFraming::Kind::kNone && head->minor_version >= 1 &&
      EqualsIgnoreCase(HeaderValue(request.headers, "Expect"), "100-continue")) {
    if (conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  bool too_large = false;
  auto take = [&](std::string_view piece) -> Error {
    if (piece.size() > limit - request.body.size()) {
      too_large = true;
      return Errorf("request body too large");
    }
    request.body.append(piece);
    return {};
  };
  ChunkedDecoder decoder;
  while (true) {
    if (framing->kind == BodyFraming::Kind::kLength) {
      std::size_t want = static_cast<std::size_t>(framing->length) - request.body.size();
      std::size_t part = std::min(want, pending.size());
      take(std::string_view(pending).substr(0, part));
      pending.erase(0, part);
      if (request.body.size() == framing->length) break;
    } else if (framing->kind == BodyFraming::Kind::kChunked) {
      auto used = decoder.Feed(pending, take);
      if (!used.ok()) {
        Respond(conn,
                too_large ? PlainResponse(413, "request body too large")
                          : PlainResponse(400, "malformed chunked body: " + used.error().Text()),
                head_request);
        return;
      }
      pending.erase(0, *used);
      if (decoder.done()) break;
    } else {
      break;
    }
    std::size_t old_size = pending.size();
    pending.resize(old_size + kReadSize);
    auto got = conn.Read(pending.data() + old_size, kReadSize);
    if (!got.ok() || *got == 0) return;
    pending.resize(old_size + *got);
  }

  // From here on the request is in progress: Stop waits for it.
  conn.set_cancel(nullptr);
  ServerResponse response;
  try {
    response = state.handler(request);
  } catch (...) {
    response = PlainResponse(500, "internal error");
  }
  if (conn.WriteAll(FormatResponse(response, head_request))) return;
  conn.set_cancel([&state] { return state.stopping.load(); });
  conn.Finish(kLinger);
}

void Server::State::ServeConnection(std::shared_ptr<State> state, int fd, std::string peer) {
  serving_state = state.get();
  {
    Conn conn(fd, std::move(peer));
    conn.set_timeout(kIoTimeout);
    State* raw = state.get();
    conn.set_cancel([raw] { return raw->stopping.load(); });
    Serve(*state, conn);
  }
  serving_state = nullptr;
  // The thread is detached and may still be ending when the process exits,
  // so OpenSSL's per-thread state is given back now rather than at its exit.
  OPENSSL_thread_stop();
  std::lock_guard<std::mutex> lock(state->mu);
  if (--state->active == 0) state->idle.notify_all();
}

void Server::State::AcceptLoop(std::shared_ptr<State> state) {
  while (!state->stopping.load()) {
    pollfd watched[2] = {{state->listen_fd, POLLIN, 0}, {state->wake_read, POLLIN, 0}};
    int ready = poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watched[1].revents != 0 || state->stopping.load()) break;
    if (watched[0].revents == 0) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    int fd = accept4(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->active;
    }
    try {
      std::thread(ServeConnection, state, fd, PeerName(address)).detach();
    } catch (const std::system_error&) {
      close(fd);
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->active == 0) state->idle.notify_all();
    }
  }
  // The port is free as soon as accepting ends, even when Stop came from a
  // handler and nobody waits for this thread yet.
  close(state->listen_fd);
  state->listen_fd = -1;
}

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  if (!handler) return Errorf("cannot start a server without a handler");
  std::string address = options.bind_address;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (options.port < 0 || options.port > 65535) {
    return Errorf("cannot listen on port {}: out of range", options.port);
  }
  std::string where = JoinHostPort(address, options.port);
  sockaddr_storage bind_to{};
  socklen_t bind_size = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(bind_to);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(bind_to);
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(options.port));
    bind_size = sizeof(v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(options.port));
    bind_size = sizeof(v6);
  } else {
    return Errorf("cannot listen on {:?}: the address must be a numeric IP address",
                  options.bind_address);
  }

  auto state = std::make_shared<State>();
  if (!options.tls_certificate_pem.empty() || !options.tls_private_key_pem.empty()) {
    if (options.tls_certificate_pem.empty() || options.tls_private_key_pem.empty()) {
      return Errorf("cannot serve TLS on {}: a certificate and a private key are both needed",
                    where);
    }
    auto ctx = NewServerSslCtx(options.tls_certificate_pem, options.tls_private_key_pem);
    if (!ctx.ok()) return Errorf("cannot serve TLS on {}: {}", where, ctx.error().Text());
    state->ssl_ctx = std::move(*ctx);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Errorf("cannot listen on {}: {}", where, ErrnoText(errno));
  }
  state->wake_read = wake[0];
  state->wake_write = wake[1];

  int fd = socket(bind_to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("cannot listen on {}: {}", where, ErrnoText(errno));
  state->listen_fd = fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind_to.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&bind_to), bind_size) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    return Errorf("cannot listen on {}: {}", where, ErrnoText(errno));
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);

  state->options = options;
  state->handler = std::move(handler);
  std::unique_ptr<Server> server(new Server());
  server->port_ = port;
  server->state_ = state;
  try {
    state->accept_thread = std::thread(State::AcceptLoop, state);
  } catch (const std::system_error& e) {
    return Errorf("cannot listen on {}: {}", where, e.what());
  }
  return server;
}

Server::~Server() {
  if (state_) Stop();
}

void Server::Stop() {
  State& state = *state_;
  if (!state.stopping.exchange(true)) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(state.wake_write, &byte, 1);
  }
  {
    std::lock_guard<std::mutex> lock(state.join_mu);
    if (state.accept_thread.joinable()) state.accept_thread.join();
  }
  if (serving_state == &state) return;
  std::unique_lock<std::mutex> lock(state.mu);
  state.idle.wait(lock, [&state] { return state.active == 0; });
}

}  // namespace vyra::http
