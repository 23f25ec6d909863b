/*
 * Carries an HTTP exchange through its name lookup and connect, with each wait ended by
 * cancellation or by the nearest time limit. Connect asks Resolve for endpoints and tries them in
 * turn, and both wait through the same Waits object, so the whole-exchange clock and the peer name
 * in messages carry over from step to step. The peer should therefore be set before a step starts.
 * ReadError stands beside this: it turns the error code of a failed read into words, and its
 * caller has to say how far the answer had got.
 */
#include "http/wait_runtime.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>

#include "http/parts.h"

namespace vyra::http {

// The whole-exchange clock starts at construction, not at the first step. ctx and options are kept
// by reference and must outlive this object.
Waits::Waits(const Context& ctx, const ClientOptions& options, bool sink)
    : ctx_(ctx),
      options_(options),
      started_(Clock::now()),
      mark_(started_),
      transfer_rule_(sink && options.min_transfer_window.count() > 0) {}

void Waits::Arrived(std::size_t bytes) {
  since_mark_ += bytes;
  // Reaching the quota restarts the window and drops any surplus: with a minimum of 1000, chunks
  // of 600 and 700 make 1300, and the count goes back to 0, not 300.
  if (since_mark_ >= options_.min_transfer_bytes) {
    mark_ = Clock::now();
    since_mark_ = 0;
  }
}

// Writes *at only when a limit applies; on kNone it is left untouched. An overall limit of 30 s
// with 25 s used beats a step limit of 10 s, as 5 s is nearer, and on a tie the limit considered
// first stays.
Waits::Limit Waits::NextDeadline(Clock::time_point* at) const {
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
  // Only this limit is counted from now, so each new step renews it while the other two keep
  // running.
  if (options_.io_timeout.count() > 0) consider(Limit::kStep, Clock::now() + options_.io_timeout);
  if (transfer_rule_) consider(Limit::kTransfer, mark_ + options_.min_transfer_window);
  return limit;
}

Error Waits::Ended(Limit limit, std::string_view doing) const {
  switch (limit) {
    case Limit::kStep:
      return Errorf("{} {}: timed out after {}", doing, peer_, FormatDuration(options_.io_timeout));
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

namespace {

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, so
// a lookup that is cancelled or runs out of time is left to finish there.
struct Lookup {
  // The waiter and the lookup thread share ownership, so the address list is freed by whichever
  // lets go last, even when the waiter left early.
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

}  // namespace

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
      // errno belongs to this thread and later calls may overwrite it, so it is saved before the
      // lock is taken.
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
  // The lock is held throughout Until, so the predicate reads done under it; wait_until releases
  // it while sleeping, which lets the thread publish its result.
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
    // Skipping other families can leave the list empty, which Connect reports as "no address".
    if (info->ai_family != AF_INET && info->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), info->ai_addr, info->ai_addrlen);
    endpoint.resize(info->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

// A failed attempt moves on to the next address, but a cancellation or a passed limit ends the
// whole connect. If every attempt fails, only the last failure is reported.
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
    // The socket may still be open from the previous attempt, perhaps for the other IP version, so
    // it is closed before being opened for this endpoint's protocol.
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

// The tests run from special to general, and their order decides the message. got_some matters
// only while the header is being read.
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
  // end_of_stream and partial_message are HTTP parser errors too, so closed connections have to be
  // sorted out before this test.
  if (IsHttpError(ec)) return Errorf("malformed response from {}: {}", peer, ec.message());
  return Errorf("read from {}: {}", peer, ec.message());
}

}  // namespace vyra::http
