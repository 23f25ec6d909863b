#ifndef VYRA_HTTP_SERVER_H_
#define VYRA_HTTP_SERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "util/error.h"

namespace vyra::http {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // unescaped path
  std::string query;   // raw query string, without "?"
  Headers headers;
  std::string body;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
  // Address to bind: a numeric IPv4 or IPv6 address, never a name.
  std::string bind_address = "127.0.0.1";
  // Zero picks a free port.
  int port = 0;
  // Certificate chain and private key (PEM text) for TLS; plain HTTP when
  // both are empty.
  std::string tls_certificate_pem;
  std::string tls_private_key_pem;
  // Largest request body accepted; larger requests get 413.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

// A small HTTP/1.1 server: each connection carries one request, answered with
// "Connection: close". Requests are served on a background thread, one
// thread per connection. A request that does not parse is answered 400
// without reaching the handler.
class Server {
 public:
  // Binds and listens at once, so a port in use is reported here; serving
  // starts in the background.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options, Handler handler);

  // Stops accepting, waits for requests in progress and closes the socket.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Stops accepting new connections and waits for those in progress; safe to
  // call more than once, and from a handler's thread it only stops accepting.
  void Stop();

 private:
  struct State;
  Server() = default;
  int port_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace vyra::http

#endif  // VYRA_HTTP_SERVER_H_
