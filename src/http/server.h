#ifndef VYRA_HTTP_SERVER_H_
#define VYRA_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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
  // Connections held at once. When all are taken, a new connection replaces
  // the one that has waited longest for its request; when every request has
  // been read, new connections wait to be accepted.
  int max_connections = 64;
  // Time from accepting a connection to the end of its request head, the TLS
  // handshake included: a client trickling its header is dropped.
  std::chrono::milliseconds head_timeout{10000};
  // Limit on reading the request body, and on writing the answer.
  std::chrono::milliseconds io_timeout{30000};
};

// A small HTTP/1.1 server: each connection carries one request, answered with
// "Connection: close". One background thread does all the network work; each
// request's handler runs on a thread of its own, so a slow handler holds up
// no other connection. A request that does not parse is answered 400 without
// reaching the handler.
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
