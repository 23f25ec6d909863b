#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/tls.h"
#include "http/client.h"
#include "http/server.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace vyra::http {
namespace {

using vyra::testing::TempDir;

// A loopback listener that answers every connection with fixed bytes (or
// nothing at all), to show the client what a misbehaving peer sends.
class RawPeer {
 public:
  explicit RawPeer(std::string answer, bool answer_at_all = true)
      : answer_(std::move(answer)), answer_at_all_(answer_at_all) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 8);
    socklen_t size = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int fd : open_) close(fd);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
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
      ssize_t n = read(fd, buffer, sizeof(buffer));
      {
        std::lock_guard lock(mutex_);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
      }
      if (!answer_at_all_) {
        open_.push_back(fd);
        continue;
      }
      (void)!write(fd, answer_.data(), answer_.size());
      close(fd);
    }
  }

  std::string answer_;
  bool answer_at_all_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> open_;
  std::mutex mutex_;
  std::string received_;
};

class HttpOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto material = emulator::MakeTlsMaterial();
    ASSERT_TRUE(material.ok()) << material.error().Text();
    material_ = *material;
    vyra::testing::WriteFile(dir_.Join("ca.pem"), material_.ca_pem);
  }

  std::unique_ptr<Server> StartServer(Handler handler, std::size_t max_body = 1 << 20) {
    ServerOptions options;
    options.tls_certificate_pem = material_.server_cert_pem;
    options.tls_private_key_pem = material_.server_key_pem;
    options.max_body_bytes = max_body;
    auto server = Server::Start(options, std::move(handler));
    EXPECT_TRUE(server.ok()) << server.error().Text();
    return server.ok() ? std::move(*server) : nullptr;
  }

  ClientOptions Trusting() const {
    ClientOptions options;
    options.ca_file = dir_.Join("ca.pem");
    options.env = FixedEnvironment({});
    options.io_timeout = std::chrono::seconds(10);
    return options;
  }

  TempDir dir_;
  emulator::TlsMaterial material_;
};

TEST_F(HttpOverTls, CarriesMethodPathQueryHeadersAndBodiesBothWays) {
  ServerRequest seen;
  auto server = StartServer([&](const ServerRequest& request) {
    seen = request;
    return ServerResponse{
        201, {{"Content-Type", "application/json"}, {"X-Echo", "yes"}}, std::string(300000, 'z')};
  });
  ASSERT_TRUE(server);
  Request request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/a%20b/token?x=1&y=%2F";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=refresh_token";
  auto response = Send(Context(), request, Trusting());
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Created");
  EXPECT_EQ(HeaderValue(response->headers, "x-echo"), "yes");
  EXPECT_EQ(response->body, std::string(300000, 'z'));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/a b/token");
  EXPECT_EQ(seen.query, "x=1&y=%2F");
  EXPECT_EQ(seen.body, "grant_type=refresh_token");
  EXPECT_EQ(HeaderValue(seen.headers, "content-type"), "application/x-www-form-urlencoded");

  // The same answer streamed piece by piece to a sink.
  std::string streamed;
  auto sunk = SendToSink(Context(), request, Trusting(), [&](std::string_view piece) {
    streamed.append(piece);
    return Error();
  });
  ASSERT_TRUE(sunk.ok()) << sunk.error().Text();
  EXPECT_EQ(sunk->body, "");
  EXPECT_EQ(streamed.size(), 300000u);
}

TEST_F(HttpOverTls, RefusesAServerItCannotVerify) {
  auto server = StartServer([](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(server);
  ClientOptions untrusting = Trusting();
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

// Sends raw bytes to a plain server and returns what came back.
std::string Exchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return "";
  }
  (void)!write(fd, bytes.data(), bytes.size());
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
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'),
       "HTTP/1.1 413 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "4\r\nabcd\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", "HTTP/1.1 400 "},
      {"GET nothing HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(port, c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request << "\n--\n" << answer;
  }
  EXPECT_EQ(handled.load(), 0);
  // A well-formed request still reaches the handler.
  std::string answer = Exchange(port, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, ReportsAPortInUseAtOnceAndStopsTwice) {
  auto first = Server::Start({}, [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ServerOptions same;
  same.port = (*first)->port();
  auto second = Server::Start(same, [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(),
            "cannot listen on 127.0.0.1:" + std::to_string(same.port) + ": Address already in use");
  (*first)->Stop();
  (*first)->Stop();
}

TEST(HttpServer, AHandlerMayStopItsOwnServer) {
  Server* self = nullptr;
  auto server = Server::Start({}, [&](const ServerRequest&) {
    self->Stop();
    return ServerResponse{200, {}, "bye"};
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  self = server->get();
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::seconds(10);
  auto response = Send(Context(), request, options);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->body, "bye");
  // Nothing is accepted any more.
  EXPECT_FALSE(Send(Context(), request, options).ok());
}

TEST(HttpClient, ReadsChunkedAndUntilCloseBodies) {
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::seconds(10);
  {
    RawPeer peer(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n");
    auto response = Send(Context(), {"GET", peer.url(), {}, ""}, options);
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, "abcde");
    EXPECT_NE(peer.received().find("GET / HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(peer.received().find("Host: 127.0.0.1:"), std::string::npos);
  }
  {
    RawPeer peer("HTTP/1.0 404 Not Found\r\n\r\nno such page");
    auto response = Send(Context(), {"GET", peer.url(), {}, ""}, options);
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "no such page");
  }
}

TEST(HttpClient, TreatsTruncatedAndOversizedAnswersAsErrors) {
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::seconds(10);
  {
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_FALSE(Send(Context(), {"GET", peer.url(), {}, ""}, options).ok());
  }
  {
    RawPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    EXPECT_FALSE(Send(Context(), {"GET", peer.url(), {}, ""}, options).ok());
  }
  {
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
    ClientOptions small = options;
    small.max_body_bytes = 99;
    EXPECT_FALSE(Send(Context(), {"GET", peer.url(), {}, ""}, small).ok());
  }
  {
    RawPeer peer("garbage\r\n\r\n");
    EXPECT_FALSE(Send(Context(), {"GET", peer.url(), {}, ""}, options).ok());
  }
}

TEST(HttpClient, ASilentPeerEndsInTheTimeLimitOrOnCancellation) {
  RawPeer peer("", /*answer_at_all=*/false);
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::milliseconds(300);
  auto response = Send(Context(), {"GET", peer.url(), {}, ""}, options);
  ASSERT_FALSE(response.ok());

  options.io_timeout = std::chrono::milliseconds(0);
  Context ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  response = Send(ctx, {"GET", peer.url(), {}, ""}, options);
  canceller.join();
  EXPECT_FALSE(response.ok());
}

TEST(HttpClient, APeerTricklingBytesEndsAtTheLimitOfTheWholeExchange) {
  // A byte every 100 ms: no single read waits long, but the answer never ends.
  auto peer = testing::LoopbackSocket::Listen(AF_INET);
  ASSERT_NE(peer, nullptr);
  const int listener = peer->fd();
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    (void)!read(fd, buffer, sizeof(buffer));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    (void)!write(fd, head.data(), head.size());
    for (int i = 0; i < 100 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (write(fd, "x", 1) != 1) break;
    }
    close(fd);
  });
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::milliseconds(500);
  options.overall_timeout = std::chrono::milliseconds(800);
  const auto started = std::chrono::steady_clock::now();
  auto response = Send(Context(), {"GET", "http://" + peer->address() + "/", {}, ""}, options);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  trickler.join();
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().Text().find("read from " + peer->address() +
                                         ": no complete answer within 800ms"),
            std::string::npos)
      << response.error().Text();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(HttpClient, SendsPlainRequestsThroughAnHttpProxyWithAnAbsoluteTarget) {
  RawPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ClientOptions options;
  options.env =
      FixedEnvironment({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  options.io_timeout = std::chrono::seconds(10);
  auto response = Send(Context(), {"GET", "http://origin.example:81/p?q=1", {}, ""}, options);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->body, "ok");
  EXPECT_NE(proxy.received().find("GET http://origin.example:81/p?q=1 HTTP/1.1\r\n"),
            std::string::npos)
      << proxy.received();
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ClientOptions options;
  options.env = FixedEnvironment({});
  options.io_timeout = std::chrono::seconds(10);
  Request request{"GET", peer.url(), {{"X-Bad", "a\r\nInjected: yes"}}, ""};
  EXPECT_FALSE(Send(Context(), request, options).ok());
  EXPECT_EQ(peer.received().find("Injected"), std::string::npos);
}

}  // namespace
}  // namespace vyra::http
