#ifndef VYRA_AUTH_LISTENER_H_
#define VYRA_AUTH_LISTENER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/oauth.h"
#include "http/server.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::auth {

// How the listener of the sign-in waiting for `expected_state` answers a
// request that brought `callback`, and the sign-in's outcome when the
// request settles it.
struct CallbackDecision {
  http::ServerResponse answer;
  std::optional<Result<std::string>> outcome;
};
CallbackDecision DecideCallback(const Callback& callback, const std::string& expected_state,
                                const std::string& landing_url);

// The short-lived HTTP listener on the loopback interface that receives the
// browser after the account chooser. Only a callback carrying the state of
// this sign-in is taken; anything else is answered 400 and the listener keeps
// waiting.
class LoopbackListener {
 public:
  // Listens at once on 127.0.0.1 (and on ::1 where the system has it), so a
  // port in use is reported before the browser is sent anywhere. Port 0 picks
  // a free one.
  static Result<std::unique_ptr<LoopbackListener>> Listen(int port, std::string expected_state,
                                                          std::string landing_url);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // Waits until a callback with the right state arrives and returns its code
  // (or its error as a failed sign-in), then closes the listener. A cancelled
  // context or `limit` passing ends the wait with an error.
  Result<std::string> WaitForCode(const Context& ctx, std::chrono::seconds limit);

 private:
  struct Handover;
  LoopbackListener() = default;

  int port_ = 0;
  std::shared_ptr<Handover> handover_;
  std::unique_ptr<http::Server> ipv4_;
  std::unique_ptr<http::Server> ipv6_;
};

}  // namespace vyra::auth

#endif  // VYRA_AUTH_LISTENER_H_
