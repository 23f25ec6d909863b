#ifndef VYRA_HTTP_CONN_H_
#define VYRA_HTTP_CONN_H_

// One TCP connection, optionally under TLS, on a non-blocking socket: every
// wait is a poll in short slices, so a time limit or a cancellation ends it.
// Used by the client and the server; not part of the module's interface.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra::http {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The reason text of the oldest error in OpenSSL's queue for this thread,
// which it then clears; `fallback` when the queue is empty.
std::string TakeOpenSslError(std::string_view fallback);

// A client context that verifies peers against the system's roots plus the
// PEM file `ca_file` (when not empty).
Result<SslCtxPtr> NewClientSslCtx(const std::string& ca_file);
// A server context with a certificate chain and key given as PEM text.
Result<SslCtxPtr> NewServerSslCtx(const std::string& certificate_pem,
                                  const std::string& private_key_pem);

class Conn {
 public:
  // Returns true when the caller gave up on the transfer.
  using CancelCheck = std::function<bool()>;

  // Takes over a connected non-blocking socket; `peer` names it in errors.
  Conn(int fd, std::string peer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port, trying each address the name resolves to, within
  // `timeout` (zero: no limit).
  // `overall` (zero: none) bounds everything done on the connection from the
  // start of the dial: a peer that trickles bytes cannot keep it open.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& host, int port,
                                            std::chrono::milliseconds timeout,
                                            const CancelCheck& cancelled,
                                            std::chrono::milliseconds overall = {});

  // Limit on each wait for the peer; zero means none.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void set_cancel(CancelCheck cancelled) { cancelled_ = std::move(cancelled); }
  const std::string& peer() const { return peer_; }

  // Starts TLS as a client verifying `host` (a name or an IP literal).
  Error StartClientTls(SSL_CTX* ctx, const std::string& host);
  Error StartServerTls(SSL_CTX* ctx);

  Error WriteAll(std::string_view data);
  // Reads what is available, at most `size` bytes; 0 at the end of the stream.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Tells the peer nothing more is coming (close_notify under TLS, then a
  // TCP half-close) and reads whatever it still sends until it closes, for at
  // most `linger`, so closing does not reset a response it has not read yet.
  void Finish(std::chrono::milliseconds linger);

 private:
  // Waits for `events` on the socket until `deadline` (or forever when
  // `limited` is false); `doing` names the step for the error text.
  Error Wait(short events, std::chrono::steady_clock::time_point deadline, bool limited,
             std::string_view doing);
  std::chrono::steady_clock::time_point Deadline() const;
  // The TLS object over this socket, for either side.
  Error NewSsl(SSL_CTX* ctx);
  Error SslStep(int result, std::chrono::steady_clock::time_point deadline, std::string_view doing,
                bool* retry);

  int fd_;
  std::string peer_;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds timeout_{0};
  // The end of the whole exchange, when it has one.
  std::chrono::milliseconds overall_{0};
  std::chrono::steady_clock::time_point overall_end_{};
  CancelCheck cancelled_;
};

// "2s" or "1500ms", for error texts.
std::string FormatDuration(std::chrono::milliseconds duration);

}  // namespace vyra::http

#endif  // VYRA_HTTP_CONN_H_
