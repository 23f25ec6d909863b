/*
 * Runs the HTTP client and server against each other, and each of them against hand-written peers,
 * over real loopback sockets. Tests of normal traffic start a Server with a handler and call Send
 * or SendToSink. Tests of bad traffic use small scripted peers that serve on a thread of their
 * own; their destructors shut the listener down to wake a blocked accept, then join. State shared
 * with those threads is read under a mutex, through an atomic, or after a join or a finished
 * exchange. Client options start from a fixed environment, so proxy variables of the machine
 * running the tests have no effect.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/tls.h"
#include "http/client.h"
#include "http/server.h"
#include "http/tls.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace vyra::http {
namespace {

using vyra::testing::TempDir;

// Port and address go in network byte order. Port 0 is valid for a bind and makes the kernel pick
// a free port, which the caller then reads back with getsockname.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected client socket to 127.0.0.1:port, or -1.
int Dial(int port) {
  // The socket is blocking, so connect returns only once the handshake succeeded or failed. A
  // failed socket() needs no check of its own: connect on -1 fails as well and leads to the same
  // -1.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed `fd` (end of stream or reset), waiting up to
// `wait` for it.
bool ClosedByPeer(int fd, std::chrono::milliseconds wait) {
  // A timeout (0) and a poll error (-1) both count as not closed. A zero `wait` makes this a plain
  // check that does not block.
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  // This takes one byte off the stream when there is one, and the answer is then false. A peer
  // that sent data before closing is therefore reported as closed only after repeated calls have
  // drained that data.
  ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits, polling, until `condition` holds; false when it never did.
bool Eventually(const std::function<bool()>& condition) {
  // 3000 rounds of 10 ms allow about 30 seconds, plus the time the condition itself takes. The
  // limit is generous so that a slow machine does not fail a test, while a condition that already
  // holds costs no sleep.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  return condition();
}

// A loopback listener that answers every connection with fixed bytes (or
// nothing at all), to show the client what a misbehaving peer sends. With
// `piece` set the answer goes out that many bytes at a time, so the client
// reads it across many reads.
class RawPeer {
 public:
  // The socket is bound and listening before the constructor returns, so port() is final and a
  // client can connect at once: the kernel queues the connection even if the thread has not
  // reached accept yet.
  explicit RawPeer(std::string answer, bool answer_at_all = true, std::size_t piece = 0)
      : answer_(std::move(answer)), answer_at_all_(answer_at_all), piece_(piece) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 8);
    socklen_t size = sizeof(address);
    // The bind asked for port 0, so only the kernel knows the port until it is read back here.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because Serve uses the listening socket and the other members from its first
    // step.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown makes a blocked accept fail, which is how Serve ends. The join has to come before
  // the loop over `open_`, since Serve appends to that vector without taking the lock.
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int fd : open_) close(fd);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address() + "/"; }
  // Returns a copy under the lock, because Serve may be appending for another connection at the
  // same moment. The text runs on across connections, so a test can show that nothing arrived by
  // finding it empty.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      // One read for each connection, so at most 4096 bytes of a request are recorded and the
      // answer does not depend on the request being complete. That is enough for the short
      // requests the tests send here.
      ssize_t n = read(fd, buffer, sizeof(buffer));
      {
        std::lock_guard lock(mutex_);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
      }
      // Keeping the descriptor open is what makes the peer silent: closing it would show the
      // client an end of stream instead of a wait. The destructor closes these connections.
      if (!answer_at_all_) {
        open_.push_back(fd);
        continue;
      }
      // Without this, Nagle's algorithm could join small writes into one segment, and the client
      // would no longer see the answer in pieces.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // A piece of 0 means the whole answer in one write. With a piece of 7, a 20-byte answer goes
      // out as 7, 7 and 6 bytes. An empty answer skips the loop, so the client sees the connection
      // close without a byte.
      std::size_t piece = piece_ == 0 ? answer_.size() : piece_;
      for (std::size_t at = 0; at < answer_.size(); at += piece) {
        (void)!write(fd, answer_.data() + at, std::min(piece, answer_.size() - at));
        if (piece_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    }
  }

  std::string answer_;
  bool answer_at_all_;
  std::size_t piece_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> open_;
  std::mutex mutex_;
  std::string received_;
};

// The empty environment keeps a proxy set on the host out of the tests. The 10 second limit turns
// a peer that hangs into a failed request rather than a stuck test run.
ClientOptions Plain() {
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::seconds(10);
  return options;
}

// Fixture for tests that need certificates. SetUp makes fresh key material for each test and
// writes the CA to a file, StartServer serves with the matching certificate, and Trusting gives
// client options that accept it.
class HttpOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto material = emulator::MakeTlsMaterial();
    // The assertion has to stand before the dereference below, which is valid only for a result
    // that is ok.
    ASSERT_TRUE(material.ok()) << material.error().Text();
    material_ = *material;
    vyra::testing::WriteFile(dir_.Join("ca.pem"), material_.ca_pem);
  }

  // Returns null when the server does not start, after recording the failure, so callers assert on
  // the pointer before using it. Whatever the handler captures by reference has to outlive the
  // server, which is why tests declare such variables first. The default body limit is 1 MiB.
  std::unique_ptr<Server> StartServer(Handler handler, std::size_t max_body = 1 << 20) {
    ServerOptions options;
    options.tls_certificate_pem = material_.server_cert_pem;
    options.tls_private_key_pem = material_.server_key_pem;
    options.max_body_bytes = max_body;
    auto server = Server::Start(options, std::move(handler));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(server.ok()) << server.error().Text();
    return server.ok() ? std::move(*server) : nullptr;
  }

  // Adds only the test CA to the plain options. Tests that want verification to fail take these
  // options and clear `ca_file` again.
  ClientOptions Trusting() const {
    ClientOptions options = Plain();
    options.ca_file = dir_.Join("ca.pem");
    return options;
  }

  TempDir dir_;
  emulator::TlsMaterial material_;
};

TEST_F(HttpOverTls, CarriesMethodPathQueryHeadersAndBodiesBothWays) {
  // Filled by the handler before it returns its answer, so it is complete once Send has come back
  // with that answer.
  ServerRequest seen;
  auto server = StartServer([&](const ServerRequest& request) {
    seen = request;
    return ServerResponse{
        201, {{"Content-Type", "application/json"}, {"X-Echo", "yes"}}, std::string(300000, 'z')};
  });
  ASSERT_TRUE(server);
  Request request;
  request.method = "POST";
  // The path and the query are treated differently: the handler is to see the path decoded, with
  // %20 as a space, but the query as it was sent, with %2F still escaped, so that it can split on
  // & and = before decoding.
  request.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/a%20b/token?x=1&y=%2F";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=refresh_token";
  auto response = Send(Context(), request, Trusting());
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Created");
  // Looked up in lower case although the handler wrote X-Echo, because header names compare
  // without regard to case.
  EXPECT_EQ(HeaderValue(response->headers, "x-echo"), "yes");
  // A TLS record carries at most 16384 bytes of plaintext, so 300000 bytes take at least 19
  // records. The body can only match if the client joins many reads in order.
  EXPECT_EQ(response->body, std::string(300000, 'z'));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/a b/token");
  EXPECT_EQ(seen.query, "x=1&y=%2F");
  EXPECT_EQ(seen.body, "grant_type=refresh_token");
  EXPECT_EQ(HeaderValue(seen.headers, "content-type"), "application/x-www-form-urlencoded");

  // The same answer streamed piece by piece to a sink, under the default
  // transfer rule.
  std::string streamed;
  auto sunk = SendToSink(Context(), request, Trusting(), [&](std::string_view piece) {
    streamed.append(piece);
    return Error();
  });
  ASSERT_TRUE(sunk.ok()) << sunk.error().Text();
  // The bytes went to the sink, so the response carries status and headers but no second copy of
  // the body.
  EXPECT_EQ(sunk->body, "");
  EXPECT_EQ(streamed.size(), 300000u);

  // A sink's error stops the transfer and is the result.
  auto refused = SendToSink(Context(), request, Trusting(),
                            [](std::string_view) { return Errorf("disk full"); });
  // The sink's error comes back word for word, with no peer address or step put before it, so a
  // caller can tell its own failure from one of the network.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "disk full");
}

TEST_F(HttpOverTls, RefusesAServerItCannotVerify) {
  auto server = StartServer([](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(server);
  ClientOptions untrusting = Trusting();
  // Without the test CA nothing the client knows vouches for the server's certificate, so the
  // handshake has to fail before any request is sent.
  untrusting.ca_file.clear();
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  auto response = Send(Context(), request, untrusting);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().Text().find("certificate"), std::string::npos)
      << response.error().Text();

  // The certificate names 127.0.0.1 and localhost, not other names for them.
  request.url = "https://127.0.0.2:" + std::to_string(server->port()) + "/";
  EXPECT_FALSE(Send(Context(), request, Trusting()).ok());
}

// A TLS server written straight on OpenSSL that answers each connection with
// fixed bytes and then closes, with or without close_notify.
class RawTlsPeer {
 public:
  // The context and the listener are set up before the thread starts, since Serve uses both
  // without a lock.
  RawTlsPeer(const emulator::TlsMaterial& material, std::string answer, bool close_notify)
      : answer_(std::move(answer)), close_notify_(close_notify) {
    auto ctx = NewServerSslCtx(material.server_cert_pem, material.server_key_pem);
    EXPECT_TRUE(ctx.ok()) << ctx.error().Text();
    if (ctx.ok()) ctx_ = std::move(*ctx);
    listener_ = testing::LoopbackSocket::Listen(AF_INET);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes accept. If Serve is still draining a connection, the join waits until the
  // client closes its side, so requests to this peer should be finished before it goes out of
  // scope.
  ~RawTlsPeer() {
    shutdown(listener_->fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "https://" + listener_->address() + "/"; }

 private:
  void Serve() {
    for (;;) {
      int fd = accept(listener_->fd(), nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends a request head, so the answer never overtakes the
        // request. If the client stops early the loop ends and the answer is written all the same.
        while (request.find("\r\n\r\n") == std::string::npos) {
          int got = SSL_read(ssl, buffer, sizeof(buffer));
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        // Sends the close_notify alert. When this is skipped, the client sees only the end of the
        // TCP stream, which looks the same as a connection cut by something in between.
        if (close_notify_) SSL_shutdown(ssl);
      }
      // The end of the stream, then whatever the client still sends, so the
      // close resets nothing it has not read.
      shutdown(fd, SHUT_WR);
      char rest[4096];
      while (read(fd, rest, sizeof(rest)) > 0) {
      }
      // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
      // it and the close below is still needed.
      SSL_free(ssl);
      close(fd);
    }
  }

  std::string answer_;
  bool close_notify_;
  SslCtxPtr ctx_;
  std::unique_ptr<testing::LoopbackSocket> listener_;
  std::thread thread_;
};

// Only close_notify tells a finished TLS stream from one cut short, so a body
// that runs until the close needs it, and no body that is cut short passes.
TEST_F(HttpOverTls, ABodyCutShortIsAnErrorAndOnlyCloseNotifyEndsAnOpenEndedOne) {
  struct Case {
    const char* label;
    std::string answer;
    bool close_notify;
    std::string want_body;  // empty: an error is wanted
    std::string want_error;
  };
  // A body's end is known from Content-Length or from the final zero-size chunk, and then a
  // missing close_notify does no harm: 3 bytes announced and 3 received is whole. With 10
  // announced and 3 received the body is short however politely the peer closes. Only a body with
  // neither marker depends on the alert. The wanted error "close" is kept short on purpose, as it
  // fits more than one wording.
  const std::vector<Case> cases = {
      {"until close, with close_notify", "HTTP/1.1 200 OK\r\n\r\nwhole body", true, "whole body",
       ""},
      {"until close, without close_notify", "HTTP/1.1 200 OK\r\n\r\nwhole body?", false, "",
       "closed the connection without TLS close_notify before the body was known to be "
       "complete"},
      {"length reached, without close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       false, "abc", ""},
      {"length short, without close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       false, "", "close"},
      {"length short, with close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       "", "closed the connection before the end of the body"},
      {"chunked whole, without close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, "abc",
       ""},
      {"chunked short, with close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, "",
       "closed the connection before the end of the body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawTlsPeer peer(material_, c.answer, c.close_notify);
    Request request;
    request.url = peer.url();
    auto response = Send(Context(), request, Trusting());
    // An empty `want_body` marks an error case, so this table cannot express a successful answer
    // with an empty body.
    if (c.want_body.empty()) {
      ASSERT_FALSE(response.ok()) << response->body;
      EXPECT_NE(response.error().Text().find(c.want_error), std::string::npos)
          << response.error().Text();
    } else {
      ASSERT_TRUE(response.ok()) << response.error().Text();
      EXPECT_EQ(response->body, c.want_body);
    }
  }
}

// A CONNECT proxy on loopback that opens the tunnel it is asked for (to a
// port on 127.0.0.1) and copies bytes both ways, recording each request head.
class TunnelProxy {
 public:
  TunnelProxy() : listener_(testing::LoopbackSocket::Listen(AF_INET)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    // Wakes a blocked accept. During a tunnel the thread is inside Pump instead, and the join then
    // waits until one end of that tunnel closes.
    shutdown(listener_->fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return listener_->address(); }
  // Gives the heads of all connections so far, joined in order of arrival. Comparing two snapshots
  // therefore shows whether the proxy was contacted in between.
  std::string heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void Serve() {
    for (;;) {
      // Connections are served one at a time: while a tunnel is open, the next client waits in the
      // listen queue.
      int client = accept(listener_->fd(), nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char byte;
      // Reads byte by byte so that nothing after the blank line is consumed. Bytes that follow the
      // head belong to the tunnel, and a larger read could swallow the start of the TLS handshake
      // before Pump sees it.
      while (head.find("\r\n\r\n") == std::string::npos && read(client, &byte, 1) == 1) {
        head.push_back(byte);
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a test that has its response can rely on the head
        // being here.
        heads_ += head;
      }
      std::size_t colon = head.find(':');
      int port = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
      int server = head.rfind("CONNECT 127.0.0.1:", 0) == 0 ? Dial(port) : -1;
      const std::string answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                             : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!write(client, answer.data(), answer.size());
      if (server >= 0) Pump(client, server);
      if (server >= 0) close(server);
      close(client);
    }
  }

  // Copies between the two sockets until either side ends or fails, then drops both directions
  // together; a half-closed tunnel is not kept alive. The caller owns both descriptors and closes
  // them.
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error also sets revents, and the read below then returns 0 or -1, which
        // ends the tunnel.
        if (fds[i].revents == 0) continue;
        ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
        if (got <= 0) return;
        // With two entries, 1 - i is the index of the opposite end: bytes read from 0 go to 1 and
        // the other way round.
        if (write(fds[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got) return;
      }
    }
  }

  std::unique_ptr<testing::LoopbackSocket> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::string heads_;
};

TEST_F(HttpOverTls, ReachesTheServerThroughAProxyTunnelAndStillVerifiesIt) {
  auto server = StartServer([](const ServerRequest& request) {
    return ServerResponse{200, {}, "through " + request.path};
  });
  ASSERT_TRUE(server);
  const std::string origin = "127.0.0.1:" + std::to_string(server->port());
  TunnelProxy proxy;
  ClientOptions options = Trusting();
  // The password holds an escaped character, so the header check below also shows that %40 is
  // decoded to @ before the credentials are encoded for Basic authentication.
  options.env = FixedEnvironment({{"HTTPS_PROXY", "http://user:p%40ss@" + proxy.address()}});
  auto response = Send(Context(), {"GET", "https://" + origin + "/tunnelled", {}, ""}, options);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->body, "through /tunnelled");
  // The tunnel is asked for by host and port only. The path /tunnelled travels inside TLS, out of
  // the proxy's sight.
  EXPECT_EQ(proxy.heads().rfind("CONNECT " + origin + " HTTP/1.1\r\n", 0), 0u) << proxy.heads();
  EXPECT_NE(proxy.heads().find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos)
      << proxy.heads();

  // TLS runs end to end inside the tunnel: without the CA the server is not
  // trusted, whatever the proxy says.
  ClientOptions untrusting = options;
  untrusting.ca_file.clear();
  auto refused = Send(Context(), {"GET", "https://" + origin + "/", {}, ""}, untrusting);
  ASSERT_FALSE(refused.ok());
  // The origin is the one that failed the check; the proxy is named as the
  // way it was reached, with the variable that chose it.
  EXPECT_EQ(refused.error().Text().rfind(
                "TLS handshake with " + origin + ": cannot verify the server's certificate", 0),
            0u)
      << refused.error().Text();
  // The message names the variable that chose the proxy, because a user who did not expect a proxy
  // at all has to know where the setting came from.
  EXPECT_NE(refused.error().Text().find(", reaching " + origin + " via proxy " + proxy.address() +
                                        " (from HTTPS_PROXY)"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_NE(refused.error().Hint().find("HTTPS_PROXY"), std::string::npos);
  // Error text ends up on screens and in logs, so the proxy password must not appear in it.
  EXPECT_EQ(refused.error().Text().find("p%40ss"), std::string::npos);

  // A host in NO_PROXY goes direct.
  ClientOptions direct = Trusting();
  direct.env = FixedEnvironment(
      {{"HTTPS_PROXY", "http://" + proxy.address()}, {"NO_PROXY", "localhost,127.0.0.1"}});
  // Both earlier requests have returned by now and their heads were recorded before they were
  // answered, so this snapshot is stable. An unchanged value afterwards shows the direct request
  // made no new CONNECT.
  const std::string before = proxy.heads();
  auto straight = Send(Context(), {"GET", "https://" + origin + "/direct", {}, ""}, direct);
  ASSERT_TRUE(straight.ok()) << straight.error().Text();
  EXPECT_EQ(straight->body, "through /direct");
  EXPECT_EQ(proxy.heads(), before);

  // A proxy that refuses the tunnel says so.
  RawPeer refusing("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ClientOptions refused_options = Trusting();
  // The proxy is given here as host:port without a scheme, a form that is accepted as well and is
  // treated as a plain HTTP proxy.
  refused_options.env = FixedEnvironment({{"HTTPS_PROXY", refusing.address()}});
  auto forbidden = Send(Context(), {"GET", "https://" + origin + "/", {}, ""}, refused_options);
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().Text(), "proxy " + refusing.address() + " refused the tunnel to " +
                                          origin + ": 403 Forbidden, reaching " + origin +
                                          " via proxy " + refusing.address() +
                                          " (from HTTPS_PROXY)");

  // The lower-case spelling wins, as curl has it, and is the one named.
  ClientOptions both = Trusting();
  // The two variables point at proxies that behave differently. If the upper-case one won, the
  // tunnel would open and the request would succeed, so a failure already shows which one was
  // used.
  both.env = FixedEnvironment(
      {{"HTTPS_PROXY", "http://" + proxy.address()}, {"https_proxy", refusing.address()}});
  auto lower = Send(Context(), {"GET", "https://" + origin + "/", {}, ""}, both);
  ASSERT_FALSE(lower.ok());
  EXPECT_NE(lower.error().Text().find("(from https_proxy)"), std::string::npos)
      << lower.error().Text();
}

// Sends raw bytes to a plain server and returns what came back.
std::string Exchange(int port, const std::string& bytes) {
  int fd = Dial(port);
  if (fd < 0) return "";
  (void)!write(fd, bytes.data(), bytes.size());
  // Ends the sending side only. A request that promises more bytes than it has then ends at once
  // for the server, rather than being waited for, while the answer can still come back.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
  close(fd);
  return answer;
}

TEST(HttpServer, AnswersMalformedAndOversizedRequestsWithoutTheHandler) {
  std::atomic<int> handled{0};
  ServerOptions options;
  // The oversized cases are one byte over this limit: 1001 announced by Content-Length, and 1001
  // as a chunk whose size line is 3e9 in hexadecimal (3*256 + 14*16 + 9).
  options.max_body_bytes = 1000;
  auto server = Server::Start(options, [&](const ServerRequest&) {
    ++handled;
    return ServerResponse{200, {}, "handled"};
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  int port = (*server)->port();
  struct Case {
    std::string request;
    std::string status_line;
  };
  // Each case breaks one rule of framing or syntax and names the status it must get: 413 for a
  // body over the limit, 431 for a head that is too large, 400 for the rest. Both orders of
  // Transfer-Encoding and Content-Length are listed, so the check cannot depend on which header
  // comes first. The number with 23 digits overflows 64 bits and must be refused, not wrapped to a
  // small length.
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'),
       "HTTP/1.1 413 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(70000, 'h') + ": x\r\n\r\n", "HTTP/1.1 431 "},
      // Two ways to frame one body are how requests get smuggled.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "4\r\nabcd\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHo st: a\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", "HTTP/1.1 400 "},
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /\r\n\r\n", "HTTP/1.1 400 "},
      {"G@T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET nothing HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(port, c.request);
    // Only the start of the status line is compared, which leaves the reason phrase and the body
    // open.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request.substr(0, 200) << "\n--\n" << answer;
  }
  // Checked before the well-formed requests below, which do raise the count; after them it has to
  // be exactly 2.
  EXPECT_EQ(handled.load(), 0);
  // A well-formed request still reaches the handler, a chunked body whole.
  std::string answer = Exchange(port, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  answer = Exchange(port,
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                    "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: v\r\n\r\n");
  // Expect: 100-continue asks for an interim answer, so the connection carries two status lines,
  // the interim one first.
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(handled.load(), 2);
}

TEST(HttpServer, ReportsAPortInUseAtOnceAndStopsTwice) {
  auto first = Server::Start({}, [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ServerOptions same;
  // port() reports the port really in use, so the second server asks for one that is certainly
  // taken.
  same.port = (*first)->port();
  auto second = Server::Start(same, [](const ServerRequest&) { return ServerResponse{}; });
  // The failure has to be the result of Start itself, not something found out later by a serving
  // thread.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(),
            "cannot listen on 127.0.0.1:" + std::to_string(same.port) + ": Address already in use");
  (*first)->Stop();
  (*first)->Stop();
}

TEST(HttpServer, AHandlerMayStopItsOwnServer) {
  // The handler needs the server it belongs to, which exists only after Start returns. The pointer
  // is set before the first request is sent, so the handler does not see it null.
  Server* self = nullptr;
  auto server = Server::Start({}, [&](const ServerRequest&) {
    self->Stop();
    return ServerResponse{200, {}, "bye"};
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  self = server->get();
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  auto response = Send(Context(), request, Plain());
  ASSERT_TRUE(response.ok()) << response.error().Text();
  // Stop runs inside the handler here, so it must not wait for that same handler to finish, and
  // the answer returned after it must still be delivered.
  EXPECT_EQ(response->body, "bye");
  // Nothing is accepted any more.
  EXPECT_FALSE(Send(Context(), request, Plain()).ok());
}

TEST(HttpServer, ASlowHandlerHoldsUpNoOtherRequest) {
  std::mutex mutex;
  std::condition_variable changed;
  bool slow_entered = false;
  bool release = false;
  auto server = Server::Start({}, [&](const ServerRequest& request) {
    if (request.path == "/slow") {
      std::unique_lock lock(mutex);
      slow_entered = true;
      changed.notify_all();
      // Keeps the handler busy until the test lets it go. The wait gives up the mutex, so the test
      // can take it to set `release`.
      changed.wait(lock, [&] { return release; });
    }
    return ServerResponse{200, {}, request.path};
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  // Only a starting value; the client thread overwrites it. If that never happened, the final
  // check would show this text.
  Result<Response> slow = Errorf("not sent");
  std::thread slow_client([&] {
    slow = Send(Context(), {"GET", base + "/slow", {}, ""}, Plain());
  });
  {
    std::unique_lock lock(mutex);
    // Holds the fast request back until the slow one is inside its handler. Otherwise the fast one
    // might simply be served first, and the test would prove nothing.
    changed.wait(lock, [&] { return slow_entered; });
  }
  // A server that handled one request at a time would leave this one waiting until the client's 10
  // second limit, and the test would fail rather than hang.
  auto fast = Send(Context(), {"GET", base + "/fast", {}, ""}, Plain());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The assertions come after the join on purpose. One that failed earlier would leave the test
  // with the handler still waiting and the thread still joinable, and destroying a joinable
  // std::thread ends the process.
  slow_client.join();
  ASSERT_TRUE(fast.ok()) << fast.error().Text();
  EXPECT_EQ(fast->body, "/fast");
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  EXPECT_EQ(slow->body, "/slow");
}

// Connections that never finish their request must not keep the real one
// out: past the cap, the ones that have waited longest for their request
// make room.
TEST(HttpServer, IdleConnectionsBeyondTheCapGiveWayToARealRequest) {
  ServerOptions options;
  options.max_connections = 8;
  options.head_timeout = std::chrono::minutes(5);  // so no idle one ends by itself
  std::atomic<int> handled{0};
  auto server = Server::Start(options, [&](const ServerRequest&) {
    ++handled;
    return ServerResponse{200, {}, "served"};
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const int port = (*server)->port();
  // Half stop inside their head, half inside their body.
  const std::string partial[] = {"GET / HTTP/1.1\r\n",
                                 "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"};
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    // Even numbers stop inside the head and odd ones inside the body, 30 of each, so both kinds of
    // waiting are covered by the cap.
    const std::string& bytes = partial[i % 2];
    (void)!write(fd, bytes.data(), bytes.size());
    idle.push_back(fd);
  }
  auto response =
      Send(Context(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""}, Plain());
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->body, "served");
  EXPECT_EQ(handled.load(), 1);
  // All but the newest few idle connections were closed to make room.
  std::vector<bool> closed(idle.size(), false);
  auto count_closed = [&] {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      // Once seen closed, a connection stays counted and is not probed again. The zero wait keeps
      // a pass over all 60 short.
      closed[i] = closed[i] || ClosedByPeer(idle[i], std::chrono::milliseconds(0));
    }
    return std::count(closed.begin(), closed.end(), true);
  };
  // With 60 connections and a cap of 8, at least 52 have to go. The check allows more, since the
  // real request needed a place too, and it is repeated because the closes reach this side with a
  // delay.
  EXPECT_TRUE(Eventually([&] { return count_closed() >= 60 - options.max_connections; }))
      << count_closed();
  for (int fd : idle) close(fd);
}

// A client that trickles its request head, or never starts TLS, is dropped
// when the time for the whole head is up, however often it sends a byte.
TEST_F(HttpOverTls, AClientSlowWithItsRequestHeadIsDropped) {
  struct Case {
    const char* label;
    bool tls;
    bool trickle;
  };
  const Case cases[] = {
      {"plain, a header byte every 20ms", false, true},
      {"TLS, no handshake at all", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerOptions options;
    // Short enough for a quick test, yet about 15 times the pause between trickled bytes, so a
    // limit that restarted with each byte would never run out.
    options.head_timeout = std::chrono::milliseconds(300);
    if (c.tls) {
      options.tls_certificate_pem = material_.server_cert_pem;
      options.tls_private_key_pem = material_.server_key_pem;
    }
    std::atomic<int> handled{0};
    auto server = Server::Start(options, [&](const ServerRequest&) {
      ++handled;
      return ServerResponse{};
    });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    int fd = Dial((*server)->port());
    ASSERT_GE(fd, 0);
    bool closed = false;
    if (c.trickle) {
      (void)!write(fd, "GET / HTTP/1.1\r\nX-Slow: ", 24);
      // 1000 rounds of up to 20 ms give the server about 20 seconds to drop the connection, the
      // same time the silent case below gets.
      for (int i = 0; i < 1000 && !closed; ++i) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would end the test program. The wait in ClosedByPeer also sets the pace
        // of the trickle.
        closed =
            send(fd, "a", 1, MSG_NOSIGNAL) != 1 || ClosedByPeer(fd, std::chrono::milliseconds(20));
      }
    } else {
      closed = ClosedByPeer(fd, std::chrono::seconds(20));
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(handled.load(), 0);
  }
}

TEST(HttpClient, ReadsChunkedAndUntilCloseBodiesInPiecesOfAnySize) {
  // Chunk sizes are hexadecimal: 4 and 5 give "Wikipedia", and E is 14 bytes that themselves
  // contain line breaks, so a reader that looks for line ends inside chunk data fails. The
  // extension after the semicolon and the trailer after the last chunk must not end up in the
  // body.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: v\r\n\r\n";
  // 0 sends the answer in one write. 1 and 7 split it inside the head, the size lines and the CRLF
  // pairs, so the parser has to keep its state from one read to the next.
  for (std::size_t piece : {0u, 1u, 7u}) {
    SCOPED_TRACE(piece);
    RawPeer peer(chunked, true, piece);
    auto response = Send(Context(), {"GET", peer.url(), {}, ""}, Plain());
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_NE(peer.received().find("GET / HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(peer.received().find("Host: 127.0.0.1:"), std::string::npos);
  }
  {
    // There is neither a length nor chunking here, so the body runs until the close. Over plain
    // TCP that close is accepted as the end, unlike over TLS, where close_notify is required.
    RawPeer peer("HTTP/1.0 404 Not Found\r\n\r\nno such page");
    auto response = Send(Context(), {"GET", peer.url(), {}, ""}, Plain());
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "no such page");
  }
  {
    // Interim answers come before the real one; a HEAD answer has no body.
    RawPeer peer(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // The Content-Length describes what a GET would have returned. A client that waited for those
    // 5 bytes would report a body cut short when the peer closes.
    auto response = Send(Context(), {"HEAD", peer.url(), {}, ""}, Plain());
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(HeaderValue(response->headers, "content-length"), "5");
    EXPECT_EQ(response->body, "");
  }
}

TEST(HttpClient, TreatsTruncatedMalformedAndOversizedAnswersAsErrors) {
  struct Case {
    std::string answer;
    std::string want_error;  // the error, with PEER for the peer's address
  };
  // The body cases hold 100 bytes against a limit of 99, once by Content-Length and once as a
  // chunk of size 64 in hexadecimal, which is 100. The header of 70000 bytes passes the 65536
  // limit. Eighteen f digits are 72 bits, more than a 64-bit size holds, so the chunk size must be
  // refused rather than wrapped.
  const std::vector<Case> cases = {
      {"", "PEER closed the connection without answering"},
      {"HTTP/1.1 200 OK\r\nContent-Le",
       "PEER closed the connection in the middle of the response "
       "header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "PEER closed the connection before the end of the body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "PEER closed the connection before the end of the body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'),
       "response body from PEER is larger than the limit of 99 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'a') +
           "\r\n0\r\n\r\n",
       "response body from PEER is larger than the limit of 99 bytes"},
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'h') + ": x\r\n\r\n",
       "response header from PEER is larger than 65536 bytes"},
      {"garbage\r\n\r\n", "malformed response from PEER: "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nabc\r\n0\r\n\r\n",
       "malformed response from PEER: "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "malformed response from PEER: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "malformed response from PEER: "},
  };
  ClientOptions small = Plain();
  small.max_body_bytes = 99;
  for (const Case& c : cases) {
    RawPeer peer(c.answer);
    auto response = Send(Context(), {"GET", peer.url(), {}, ""}, small);
    ASSERT_FALSE(response.ok()) << c.answer.substr(0, 100);
    std::string want = c.want_error;
    // Every entry of the table has to contain PEER: without it find returns npos, and replace
    // throws std::out_of_range.
    want.replace(want.find("PEER"), 4, peer.address());
    // Compared as a prefix, so the entries that end in "malformed response from PEER: " leave the
    // detail after the colon open.
    EXPECT_EQ(response.error().Text().rfind(want, 0), 0u) << c.answer.substr(0, 100) << "\n"
                                                          << response.error().Text();
  }
}

TEST(HttpClient, ASilentPeerEndsInTheTimeLimit) {
  RawPeer peer("", /*answer_at_all=*/false);
  ClientOptions options = Plain();
  // Lowered so that the test is quick; the same value has to appear in the error text.
  options.io_timeout = std::chrono::milliseconds(300);
  auto response = Send(Context(), {"GET", peer.url(), {}, ""}, options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "read from " + peer.address() + ": timed out after 300ms");
}

// A listener whose queue of connections to accept is full: the kernel drops
// further handshakes, so connecting to it waits.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The smallest backlog, and nothing ever calls accept, so a few completed connections are
    // enough to fill the queue.
    listen(listener_, 0);
    socklen_t size = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Fill the queue until a handshake goes unanswered.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, because a blocking connect to a full queue would hold up the constructor
      // itself.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      sockaddr_in to = Loopback(port_);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) continue;
      pollfd entry{fd, POLLOUT, 0};
      // A poll that returns 0 means the handshake got no answer within a second, so the queue is
      // full. If it becomes writable, the connection went in and the next one is tried, up to 16.
      if (poll(&entry, 1, 1000) == 0) break;
    }
  }
  ~FullBacklog() {
    // The fillers stay open for the life of the object, as they are what occupies the queue.
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Cancelling the command's context ends the request in whatever step it
// waits: each peer here would hold it for ever. Each context is cancelled
// once the peer shows the client has reached that step.
TEST(HttpClient, CancellingTheContextEndsAnyWaitAtOnce) {
  // Connecting waits on a full queue of a listener.
  {
    FullBacklog peer;
    Context ctx;
    // The thread has its own copy of the context. Copies share one cancelled state, which is how
    // Cancel here reaches the Send below.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.Cancel();
    });
    ClientOptions options = Plain();
    // Emptied so that the limit on a single step cannot end the wait before the cancellation does.
    // The overall limit only keeps a broken client from hanging the run.
    options.io_timeout = {};
    options.overall_timeout = std::chrono::minutes(2);  // a backstop, never reached
    auto response = Send(ctx, {"GET", "http://" + peer.address() + "/", {}, ""}, options);
    // Joined before the assertions, since a failing ASSERT returns from the test and must not
    // leave a joinable thread behind.
    canceller.join();
    ASSERT_FALSE(response.ok());
    // The text names the step that was interrupted, which shows that the client really was
    // connecting and not already reading.
    EXPECT_EQ(response.error().Text(), "connect to " + peer.address() + ": cancelled");
  }
  // Reading waits on a peer that took the request and says nothing.
  {
    RawPeer peer("", /*answer_at_all=*/false);
    Context ctx;
    std::thread canceller([ctx, &peer] {
      // The whole request arrived; the client's own end of its write may
      // still be on its way, so it is given a moment to start reading.
      Eventually([&] { return peer.received().find("\r\n\r\n") != std::string::npos; });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    ClientOptions options = Plain();
    options.io_timeout = {};
    options.overall_timeout = std::chrono::minutes(2);
    auto response = Send(ctx, {"GET", peer.url(), {}, ""}, options);
    canceller.join();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().Text(), "read from " + peer.address() + ": cancelled");
  }
  // Writing waits on a peer that accepted and reads nothing: once any of the
  // request arrived the client is inside that one long write.
  {
    auto peer = testing::LoopbackSocket::Listen(AF_INET);
    ASSERT_NE(peer, nullptr);
    int accepted = -1;
    Context ctx;
    std::thread canceller([ctx, &peer, &accepted] {
      // Written by this thread and read by the test only after the join, so it needs no lock.
      accepted = accept(peer->fd(), nullptr, nullptr);
      Eventually([&] {
        int queued = 0;
        // FIONREAD gives the number of bytes that have arrived and not been read. More than zero
        // proves that the client has begun to write.
        return ioctl(accepted, FIONREAD, &queued) == 0 && queued > 0;
      });
      ctx.Cancel();
    });
    ClientOptions options = Plain();
    options.io_timeout = {};
    options.overall_timeout = std::chrono::minutes(2);
    // More than the socket buffers of both sides hold.
    Request request{"POST", "http://" + peer->address() + "/", {}, std::string(32 << 20, 'b')};
    // The body is 32 << 20 bytes, or 32 MiB. As the peer reads none of it, the write blocks once
    // the buffers are full.
    auto response = Send(ctx, request, options);
    canceller.join();
    // Closed only after Send has returned; an earlier close would fail the write with a connection
    // error instead of the cancellation.
    close(accepted);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().Text(), "write to " + peer->address() + ": cancelled");
  }
  // A context cancelled before the request starts stops it before it connects.
  {
    // This peer would answer properly, so only the cancelled context can make the request fail.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Context ctx;
    ctx.Cancel();
    auto response = Send(ctx, {"GET", peer.url(), {}, ""}, Plain());
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().Text(), "connect to " + peer.address() + ": cancelled");
    EXPECT_EQ(peer.received(), "");
  }
}

// A peer that sends the head of an answer and then a few bytes at a time.
class TricklingPeer {
 public:
  // Serves a single connection. The first piece follows the head after one interval, and pieces
  // then go on without regard to the announced length until the client leaves or the object is
  // destroyed.
  TricklingPeer(std::string head, std::string piece, std::chrono::milliseconds every)
      : listener_(testing::LoopbackSocket::Listen(AF_INET)) {
    // The parameters are captured by copy, because the thread goes on using them after the
    // constructor has returned.
    thread_ = std::thread([this, head, piece, every] {
      int fd = accept(listener_->fd(), nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      (void)!read(fd, buffer, sizeof(buffer));
      (void)!write(fd, head.data(), head.size());
      while (!done_) {
        std::this_thread::sleep_for(every);
        // A client that gave up makes this send fail, which ends the loop. MSG_NOSIGNAL keeps that
        // from raising SIGPIPE.
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(piece.size())) {
          break;
        }
      }
      close(fd);
    });
  }
  ~TricklingPeer() {
    // Set before the join, so the sending loop stops within about one interval. The shutdown
    // covers the other case, where no client came and the thread still sits in accept.
    done_ = true;
    shutdown(listener_->fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return listener_->address(); }

 private:
  std::unique_ptr<testing::LoopbackSocket> listener_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(HttpClient, APeerTricklingBytesEndsAtTheLimitOfTheWholeExchange) {
  // A byte every 100 ms: no single read waits long, but the answer never ends.
  TricklingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x",
                     std::chrono::milliseconds(100));
  ClientOptions options = Plain();
  // Five times the pause between bytes, so the limit on a single read does not fire. At 10 bytes a
  // second about 8 of the 1000 arrive before the overall 800 ms are over.
  options.io_timeout = std::chrono::milliseconds(500);
  options.overall_timeout = std::chrono::milliseconds(800);
  auto response = Send(Context(), {"GET", "http://" + peer.address() + "/", {}, ""}, options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(),
            "read from " + peer.address() + ": no complete answer within 800ms");
}

TEST(HttpClient, ADownloadEndsWhenTooFewBytesArriveInTheWindow) {
  // Ten bytes every 20 ms cannot make 1000 bytes in 200 ms.
  TricklingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "0123456789",
                     std::chrono::milliseconds(20));
  ClientOptions options = Plain();
  options.io_timeout = {};
  // The peer manages about 100 bytes in each 200 ms window, a tenth of what is asked for, so
  // timing jitter cannot bring it over the threshold.
  options.min_transfer_bytes = 1000;
  options.min_transfer_window = std::chrono::milliseconds(200);
  std::size_t received = 0;
  auto response = SendToSink(Context(), {"GET", "http://" + peer.address() + "/", {}, ""}, options,
                             [&](std::string_view piece) {
                               received += piece.size();
                               return Error();
                             });
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(),
            "read from " + peer.address() + ": fewer than 1000 bytes arrived within 200ms");
  // Shows that the transfer was cut off early: at this pace 1000 bytes would have taken about 2
  // seconds.
  EXPECT_LT(received, 1000u);
}

TEST(HttpClient, SendsPlainRequestsThroughAnHttpProxyWithAnAbsoluteTarget) {
  // This peer plays the proxy and answers by itself. The origin is never contacted and its name
  // need not resolve, since the client hands it on in the request line.
  RawPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ClientOptions options = Plain();
  options.env = FixedEnvironment({{"HTTP_PROXY", "http://u:pw@" + proxy.address()}});
  auto response = Send(Context(), {"GET", "http://origin.example:81/p?q=1", {}, ""}, options);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->body, "ok");
  // A proxy needs the full URL as the target to know where to send the request; a server reached
  // directly gets only the path and query.
  EXPECT_NE(proxy.received().find("GET http://origin.example:81/p?q=1 HTTP/1.1\r\n"),
            std::string::npos)
      << proxy.received();
  EXPECT_NE(proxy.received().find("Proxy-Authorization: Basic dTpwdw==\r\n"), std::string::npos)
      << proxy.received();
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  // The peer would answer 200 to whatever reached it, so a failed result has to come from the
  // client's own check.
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // A line break is tried in each place a caller controls: a header value, a header name and the
  // method. The last one would otherwise pass as two complete requests.
  const std::vector<Request> requests = {
      {"GET", peer.url(), {{"X-Bad", "a\r\nInjected: yes"}}, ""},
      {"GET", peer.url(), {{"X-Bad\r\nInjected", "yes"}}, ""},
      {"GET / HTTP/1.1\r\nInjected: yes\r\n\r\nGET", peer.url(), {}, ""},
  };
  for (const Request& request : requests) EXPECT_FALSE(Send(Context(), request, Plain()).ok());
  EXPECT_EQ(peer.received().find("Injected"), std::string::npos);
}

}  // namespace
}  // namespace vyra::http
