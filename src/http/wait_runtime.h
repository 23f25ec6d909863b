#ifndef VYRA_HTTP_WAIT_RUNTIME_H_
#define VYRA_HTTP_WAIT_RUNTIME_H_

// The client's network steps, each one cancellable and limited in time: the
// wait runtime, name lookup and connecting, and what a failed read of an
// answer means. Not part of the module's interface.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/net.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::http {

// How often a wait looks at the command's cancellation switch.
constexpr std::chrono::milliseconds kPollSlice{50};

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
  Waits(const Context& ctx, const ClientOptions& options, bool sink);

  asio::io_context& io() { return io_; }
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }

  // Counts bytes of the answer for the transfer rule.
  void Arrived(std::size_t bytes);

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
  Limit NextDeadline(Clock::time_point* at) const;
  Error Ended(Limit limit, std::string_view doing) const;

  asio::io_context io_{1};
  const Context& ctx_;
  const ClientOptions& options_;
  std::string peer_;
  const Clock::time_point started_;
  Clock::time_point mark_;
  std::size_t since_mark_ = 0;
  const bool transfer_rule_;
};

// The addresses of `host`, looked up on a thread of its own: getaddrinfo
// cannot be interrupted, so a lookup that is cancelled or runs out of time is
// left to finish there.
Result<std::vector<tcp::endpoint>> Resolve(Waits& waits, const std::string& host, int port);

// Connects to `hop`, trying each address its name resolves to.
Error Connect(Waits& waits, const Url& hop, Socket& socket);

// What a failed read of the answer means, in words.
Error ReadError(const Waits& waits, const error_code& ec, bool in_head, bool got_some,
                const std::string& origin, std::size_t limit);

}  // namespace vyra::http

#endif  // VYRA_HTTP_WAIT_RUNTIME_H_
