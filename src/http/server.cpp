// The server: one thread doing all the network work of its connections, one
// thread per request running the handler.

#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/net.h"
#include "http/parts.h"
#include "http/tls.h"

namespace vyra::http {
namespace {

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
