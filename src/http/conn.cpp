/*
 * Opens, secures and moves bytes over one socket, for either side of a connection. `Dial` or the
 * constructor yields a `Conn` in clear text; a Start...Tls call sets `ssl_`, and from then on
 * `WriteAll`, `Read` and `Finish` go through OpenSSL instead of calling the socket directly. A
 * step that cannot proceed ends up in `Wait`, which polls the descriptor until it is ready, the
 * deadline passes or the cancel check answers true. Under TLS, `SslStep` turns OpenSSL's result
 * into such a wait, a clean end or an error. Deadlines come from `timeout_`, counted from the
 * moment they are computed, and are cut short by the fixed `overall_end_` when there is one.
 */
#include "http/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "http/message.h"

namespace vyra::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the cancellation switch.
constexpr std::chrono::milliseconds kPollSlice{100};
// Debian's bundle of trusted roots, read beside OpenSSL's default locations
// in case those point elsewhere.
constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string ErrnoText(int error) { return std::system_category().message(error); }

bool Retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The descriptor itself is kept in the BIO's data pointer, put there by `NewSsl`. The BIO does not
// own it; closing stays with `Conn`.
int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// closed connection; this one sends with MSG_NOSIGNAL instead.
int BioWrite(BIO* bio, const char* data, int size) {
  // A flag left by an earlier call would make SSL_get_error report a wait where this call had
  // really failed.
  BIO_clear_retry_flags(bio);
  ssize_t sent = send(FdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0) {
    // This flag is what makes SSL_get_error answer WANT_WRITE, which `SslStep` turns into a poll
    // for POLLOUT. Without it a full send buffer would look like a broken connection.
    if (Retryable(errno)) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t got = recv(FdOf(bio), data, static_cast<std::size_t>(size), 0);
  if (got < 0) {
    if (Retryable(errno)) BIO_set_retry_read(bio);
    return -1;
  }
  // TLS tells a truncated stream from a closed one by asking for EOF.
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

// libssl flushes after its handshake messages and takes anything but a positive answer as failure,
// so the flush must return 1 although nothing is buffered here. The EOF query reports the flag set
// by `BioRead`.
long BioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and shared by all connections for the life of the process;
  // initialisation of a local static is thread-safe.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vyra socket");
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_ctrl(made, BioCtrl);
    return made;
  }();
  return method;
}

// Refuses to prompt for a pass phrase: keys come from files or memory.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) { return 0; }

bool IsIpLiteral(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

std::string NumericAddress(const addrinfo* info) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags keep this from doing a reverse name lookup. The result only goes into error
  // texts, so a placeholder is enough on failure.
  if (getnameinfo(info->ai_addr, info->ai_addrlen, host, sizeof(host), port, sizeof(port),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, std::atoi(port));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Errorf("cannot read CA file {}: {}", path, ErrnoText(errno));
  std::string content;
  char buffer[8192];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, got);
  bool failed = std::ferror(file) != 0;
  // Copied before fclose, which may overwrite errno.
  int error = errno;
  std::fclose(file);
  if (failed) return Errorf("cannot read CA file {}: {}", path, ErrnoText(error));
  return content;
}

}  // namespace

std::string TakeOpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // Some codes have no reason text and yield null; those fall through to OpenSSL's generic
  // rendering of the number.
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

Result<SslCtxPtr> NewClientSslCtx(const std::string& ca_file) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Errorf("cannot set up TLS: {}", TakeOpenSslError("out of memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With no callback, a failed verification aborts the handshake; `StartClientTls` then reads the
  // cause from the verify result.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A server that closes without close_notify after a body of known length
  // is common and harmless; lengths are checked above this layer.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  X509_STORE_set_default_paths(store);
  if (access(kDebianBundle, R_OK) == 0) X509_STORE_load_file(store, kDebianBundle);
  // Loading system roots is best effort. What a failed attempt queued must go, or a later error
  // text would show it instead of its own cause.
  ERR_clear_error();
  if (ca_file.empty()) return ctx;

  auto pem = ReadWholeFile(ca_file);
  if (!pem.ok()) return pem.error();
  // The BIO reads straight from the string without copying, so `pem` has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) {
    // The store takes its own reference, so ours is released whether or not the certificate was
    // added.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Errorf("CA file {} holds no PEM certificate", ca_file);
  return ctx;
}

Result<SslCtxPtr> NewServerSslCtx(const std::string& certificate_pem,
                                  const std::string& private_key_pem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("cannot set up TLS: {}", TakeOpenSslError("out of memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  BIO* certs = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  // The first certificate in the text is the server's own; the ones after it are sent along as its
  // chain, so their order in the PEM text matters.
  X509* leaf = PEM_read_bio_X509(certs, nullptr, NoPassphrase, nullptr);
  bool used = leaf != nullptr && SSL_CTX_use_certificate(ctx.get(), leaf) == 1;
  X509_free(leaf);
  while (used) {
    X509* extra = PEM_read_bio_X509(certs, nullptr, NoPassphrase, nullptr);
    if (extra == nullptr) break;
    // On success the context takes over our reference, hence the free only on failure. This
    // differs from SSL_CTX_use_certificate above, which takes a reference of its own.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) X509_free(extra);
  }
  BIO_free(certs);
  if (!used) return Errorf("invalid TLS certificate: {}", TakeOpenSslError("no PEM certificate"));
  // Running out of certificates ends the loop with an error in the queue. `TakeOpenSslError`
  // reports the oldest entry, so without this a bad key would be blamed on the certificate text.
  ERR_clear_error();

  BIO* key_bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, NoPassphrase, nullptr);
  BIO_free(key_bio);
  used = key != nullptr && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  EVP_PKEY_free(key);
  if (!used) return Errorf("invalid TLS private key: {}", TakeOpenSslError("no PEM private key"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return Errorf("the TLS private key does not belong to the certificate");
  }
  return ctx;
}

std::string FormatDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

Conn::Conn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

// SSL_free also releases the BIO, but not the descriptor, which is closed here. No close_notify is
// sent on this path; that is the work of `Finish`.
Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, int port,
                                         std::chrono::milliseconds timeout,
                                         const CancelCheck& cancelled,
                                         std::chrono::milliseconds overall) {
  // Taken before the name lookup, so the lookup counts towards `overall` though not towards
  // `timeout`. With a timeout of 5 s, an overall limit of 6 s and a lookup of 2 s, the deadline
  // falls 6 s after the start, leaving 4 s to connect.
  const Clock::time_point started = Clock::now();
  std::string peer = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    // For EAI_SYSTEM the real cause is in errno, and gai_strerror would only say that there was a
    // system error.
    return Errorf("cannot resolve {}: {}", host,
                  status == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(status));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

  bool limited = timeout.count() > 0 || overall.count() > 0;
  Clock::time_point deadline = Clock::now() + timeout;
  if (overall.count() > 0 && (timeout.count() == 0 || started + overall < deadline)) {
    deadline = started + overall;
  }
  std::string failure = "no address";
  for (const addrinfo* info = list.get(); info != nullptr; info = info->ai_next) {
    std::string address = NumericAddress(info);
    std::string where = IsIpLiteral(host) ? peer : fmt::format("{} ({})", peer, address);
    // Non-blocking from the start, so that connect returns at once and the waiting happens in
    // `Wait`, under the deadline.
    int fd = socket(info->ai_family, info->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    info->ai_protocol);
    if (fd < 0) {
      failure = fmt::format("cannot connect to {}: {}", where, ErrnoText(errno));
      continue;
    }
    // The connection owns the descriptor from here on: each later return or move to the next
    // address closes it.
    auto conn = std::make_unique<Conn>(fd, peer);
    conn->timeout_ = timeout;
    conn->overall_ = overall;
    conn->overall_end_ = started + overall;
    conn->cancelled_ = cancelled;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int error = 0;
    if (connect(fd, info->ai_addr, info->ai_addrlen) != 0) {
      error = errno;
      // An interrupted connect carries on in the background just like one in progress, so it is
      // waited for and not called again. The socket turns writable on success and failure alike;
      // SO_ERROR tells which, with 0 for success.
      if (error == EINPROGRESS || error == EINTR) {
        // A timeout or cancellation ends the whole dial without trying the next address, since all
        // addresses share one deadline.
        if (Error waited = conn->Wait(POLLOUT, deadline, limited, "connect to")) return waited;
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) return conn;
    failure = fmt::format("cannot connect to {}: {}", where, ErrnoText(error));
  }
  return Error::Plain(failure);
}

// With `timeout_` at 30 s and the overall end 10 s away, the result is 10 s from now. With neither
// limit set it is simply the present moment, so callers must then pass `limited` as false to
// `Wait`.
Clock::time_point Conn::Deadline() const {
  Clock::time_point deadline = Clock::now() + timeout_;
  if (overall_.count() > 0 && (timeout_.count() == 0 || overall_end_ < deadline)) {
    deadline = overall_end_;
  }
  return deadline;
}

Error Conn::Wait(short events, Clock::time_point deadline, bool limited, std::string_view doing) {
  // Callers of `SslStep` and the plain paths only look at `timeout_`; an overall limit must bind
  // even when that is zero.
  limited = limited || overall_.count() > 0;
  while (true) {
    if (cancelled_ && cancelled_()) return Errorf("{} {}: cancelled", doing, peer_);
    auto slice = kPollSlice;
    if (limited) {
      // Rounded up, so that a remainder of 0.4 ms becomes a poll of 1 ms. Rounding down would give
      // 0 and report a timeout too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (overall_.count() > 0 && Clock::now() >= overall_end_) {
          return Errorf("{} {}: no complete answer within {}", doing, peer_,
                        FormatDuration(overall_));
        }
        return Errorf("{} {}: timed out after {}", doing, peer_, FormatDuration(timeout_));
      }
      // With 250 ms left the polls last about 100, 100 and 50 ms, with the cancel check asked
      // before each.
      slice = std::min(slice, left);
    }
    pollfd entry{fd_, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) return Errorf("{} {}: {}", doing, peer_, ErrnoText(errno));
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    if (ready > 0) return {};
  }
}

// Handles an unsuccessful SSL call: waits when OpenSSL asks to and sets
// `retry`, leaves `retry` false at a clean end of the stream, or fails.
Error Conn::SslStep(int result, Clock::time_point deadline, std::string_view doing, bool* retry) {
  // Saved first, because the OpenSSL calls below may change errno. Callers set it to 0 before
  // their SSL call, so a 0 here means that no system call failed.
  int saved_errno = errno;
  *retry = false;
  switch (SSL_get_error(ssl_, result)) {
    // The direction comes from OpenSSL and not from the caller: a read may have to send protocol
    // messages first, and a write may have to receive some.
    case SSL_ERROR_WANT_READ:
      *retry = true;
      return Wait(POLLIN, deadline, timeout_.count() > 0, doing);
    case SSL_ERROR_WANT_WRITE:
      *retry = true;
      return Wait(POLLOUT, deadline, timeout_.count() > 0, doing);
    // No error and no retry: `Read` reports this as the end of the stream, while writes and
    // handshakes treat it as a closed connection.
    case SSL_ERROR_ZERO_RETURN:
      return {};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved_errno == 0) return Errorf("{} {}: connection closed", doing, peer_);
      return Errorf("{} {}: {}", doing, peer_, ErrnoText(saved_errno));
    default:
      return Errorf("{} {}: {}", doing, peer_, TakeOpenSslError("TLS failure"));
  }
}

Error Conn::NewSsl(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Errorf("cannot set up TLS: {}", TakeOpenSslError("out of memory"));
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  // A custom BIO starts out uninitialised, and OpenSSL refuses to read or write through it until
  // this is set.
  BIO_set_init(bio, 1);
  // Passing the same BIO for both directions uses up just the one reference we hold; SSL_free
  // gives it back.
  SSL_set_bio(ssl_, bio, bio);
  // Partial writes let `WriteAll` see progress after each record and renew its deadline, instead
  // of only when the whole buffer is gone.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return {};
}

Error Conn::StartClientTls(SSL_CTX* ctx, const std::string& host) {
  if (Error error = NewSsl(ctx)) return error;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // Server name indication carries host names only, so a literal address is not sent; it is
  // matched against the addresses in the certificate instead.
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }

  // Computed once, so the limit covers the handshake as a whole and not each of its round trips.
  Clock::time_point deadline = Deadline();
  while (true) {
    errno = 0;
    // SSL_get_error also looks at the error queue, so a leftover entry would turn a plain wait
    // into a failure.
    ERR_clear_error();
    int result = SSL_connect(ssl_);
    if (result == 1) return {};
    // Asked before `SslStep`, which would only give a general handshake failure. While the
    // handshake is merely waiting for data the result is still X509_V_OK.
    long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return Errorf("TLS handshake with {}: cannot verify the server's certificate: {}", peer_,
                    X509_verify_cert_error_string(verified));
    }
    bool retry = false;
    if (Error error = SslStep(result, deadline, "TLS handshake with", &retry)) return error;
    if (!retry) return Errorf("TLS handshake with {}: connection closed", peer_);
  }
}

Error Conn::StartServerTls(SSL_CTX* ctx) {
  if (Error error = NewSsl(ctx)) return error;
  Clock::time_point deadline = Deadline();
  while (true) {
    errno = 0;
    ERR_clear_error();
    int result = SSL_accept(ssl_);
    if (result == 1) return {};
    bool retry = false;
    if (Error error = SslStep(result, deadline, "TLS handshake with", &retry)) return error;
    if (!retry) return Errorf("TLS handshake with {}: connection closed", peer_);
  }
}

Error Conn::WriteAll(std::string_view data) {
  Clock::time_point deadline = Deadline();
  while (!data.empty()) {
    // `Wait` has its own check, but it is not reached while the peer accepts data as fast as it is
    // sent.
    if (cancelled_ && cancelled_()) return Errorf("write to {}: cancelled", peer_);
    if (ssl_ != nullptr) {
      errno = 0;
      ERR_clear_error();
      std::size_t written = 0;
      int result = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (result == 1) {
        data.remove_prefix(written);
        // Progress restarts the clock: `timeout_` limits a stall, not the whole transfer. The new
        // deadline is still cut off at the overall end.
        deadline = Deadline();
        continue;
      }
      bool retry = false;
      if (Error error = SslStep(result, deadline, "write to", &retry)) return error;
      if (!retry) return Errorf("write to {}: connection closed", peer_);
      continue;
    }
    ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      deadline = Deadline();
    } else if (Retryable(errno)) {
      if (Error error = Wait(POLLOUT, deadline, timeout_.count() > 0, "write to")) return error;
    } else {
      return Errorf("write to {}: {}", peer_, ErrnoText(errno));
    }
  }
  return {};
}

Result<std::size_t> Conn::Read(char* buffer, std::size_t size) {
  Clock::time_point deadline = Deadline();
  size = std::min<std::size_t>(size, INT_MAX);
  while (true) {
    if (cancelled_ && cancelled_()) return Errorf("read from {}: cancelled", peer_);
    if (ssl_ != nullptr) {
      errno = 0;
      ERR_clear_error();
      std::size_t got = 0;
      // Reading comes before waiting because OpenSSL may already hold decrypted bytes, which a
      // poll on the socket would not show.
      int result = SSL_read_ex(ssl_, buffer, size, &got);
      if (result == 1) return got;
      bool retry = false;
      if (Error error = SslStep(result, deadline, "read from", &retry)) return error;
      if (!retry) return std::size_t{0};
      continue;
    }
    ssize_t got = recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (!Retryable(errno)) return Errorf("read from {}: {}", peer_, ErrnoText(errno));
    if (Error error = Wait(POLLIN, deadline, timeout_.count() > 0, "read from")) return error;
  }
}

void Conn::Finish(std::chrono::milliseconds linger) {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    // Called once, this sends our close_notify without waiting for the peer's. It has to come
    // before the half-close below, after which nothing can be sent.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  shutdown(fd_, SHUT_WR);
  // Bounded in time and size, so a peer that keeps sending cannot hold us.
  constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
  Clock::time_point end = Clock::now() + linger;
  std::size_t drained = 0;
  char buffer[16384];
  while (drained < kMaxDrain) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    // `Read` derives its deadline from `timeout_`, so each pass gets only what is left: with a
    // linger of 2000 ms and 500 ms gone, 1500 ms. The limit set earlier is not restored, so
    // `Finish` belongs at the end of a connection's use.
    timeout_ = left;
    auto got = Read(buffer, sizeof(buffer));
    if (!got.ok() || *got == 0) break;
    drained += *got;
  }
  ERR_clear_error();
}

}  // namespace vyra::http
