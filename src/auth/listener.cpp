#include "auth/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "auth/oauth.h"
#include "util/sys/fd.h"

namespace vyra::auth {

struct LoopbackListener::Handover {
  std::mutex mutex;
  std::condition_variable arrived;
  // Set once: the first callback with the right state decides the outcome.
  std::optional<Result<std::string>> outcome;
  std::string expected_state;
  std::string landing_url;
};

namespace {

http::ServerResponse Answer(int status, std::string body) {
  http::ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// Whether this system can listen on the IPv6 loopback address at all.
bool HasIpv6Loopback() {
  sys::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = 0;
  return bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// A wait as people read it: 5m, 45s, 2m30s.
std::string FormatWait(std::chrono::seconds wait) {
  const long long minutes = wait.count() / 60;
  const long long seconds = wait.count() % 60;
  if (minutes == 0) return fmt::format("{}s", seconds);
  if (seconds == 0) return fmt::format("{}m", minutes);
  return fmt::format("{}m{}s", minutes, seconds);
}

}  // namespace

CallbackDecision DecideCallback(const Callback& callback, const std::string& expected_state,
                                const std::string& landing_url) {
  CallbackDecision decision;
  if (!callback.has_state || callback.state != expected_state) {
    // A page or program other than this sign-in's browser tab: refused,
    // and the sign-in goes on waiting for the real callback.
    decision.answer = Answer(400, "code not found\n");
    return decision;
  }
  if (!callback.error.empty()) {
    decision.outcome = Result<std::string>(Errorf("sign-in was refused: {}", callback.error));
    decision.answer = Answer(400, "Sign-in was refused: " + callback.error + "\n");
    return decision;
  }
  if (callback.code.empty()) {
    decision.answer = Answer(400, "code not found\n");
    return decision;
  }
  decision.outcome = Result<std::string>(callback.code);
  decision.answer.status = 303;
  decision.answer.headers.emplace_back("Location", landing_url);
  return decision;
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Listen(int port,
                                                                   std::string expected_state,
                                                                   std::string landing_url) {
  auto handover = std::make_shared<Handover>();
  handover->expected_state = std::move(expected_state);
  handover->landing_url = std::move(landing_url);

  // The handler holds the hand-over, not the listener, so a request still in
  // flight while the listener goes away touches nothing freed.
  http::Handler handler = [handover](const http::ServerRequest& request) {
    Callback callback = ParseCallback(request.target);
    std::lock_guard<std::mutex> lock(handover->mutex);
    if (handover->outcome) return Answer(400, "this sign-in is already complete\n");
    CallbackDecision decision =
        DecideCallback(callback, handover->expected_state, handover->landing_url);
    if (decision.outcome) {
      handover->outcome = std::move(decision.outcome);
      handover->arrived.notify_all();
    }
    return decision.answer;
  };

  http::ServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = port;
  options.max_body_bytes = 64 * 1024;
  auto ipv4 = http::Server::Start(options, handler);
  if (!ipv4) {
    return Errorf(
        "cannot start the sign-in listener: {}; close the program using port {} and "
        "try again",
        ipv4.error().Text(), port);
  }
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  listener->port_ = (*ipv4)->port();
  listener->handover_ = handover;
  listener->ipv4_ = std::move(*ipv4);

  // Browsers may try ::1 first for "localhost", so with IPv6 both addresses
  // must be ours: another program on [::1]:8085 would get the callback. A
  // system without IPv6 loopback simply has the IPv4 listener.
  options.bind_address = "::1";
  options.port = listener->port_;
  auto ipv6 = http::Server::Start(options, handler);
  if (ipv6) {
    listener->ipv6_ = std::move(*ipv6);
  } else if (HasIpv6Loopback()) {
    return Errorf(
        "cannot start the sign-in listener: {}; close the program using port {} and "
        "try again",
        ipv6.error().Text(), listener->port_);
  }
  return listener;
}

LoopbackListener::~LoopbackListener() {
  if (ipv4_) ipv4_->Stop();
  if (ipv6_) ipv6_->Stop();
}

Result<std::string> LoopbackListener::WaitForCode(const Context& ctx, std::chrono::seconds limit) {
  std::optional<Result<std::string>> outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> lock(handover_->mutex);
    // The user may take a while in the browser, but not for ever: a page that
    // never opened must not leave the command waiting. The context is checked
    // now and then so an interrupted command can end the wait.
    while (!handover_->outcome) {
      if (ctx.Cancelled()) return Error::Plain("sign-in cancelled");
      if (std::chrono::steady_clock::now() >= deadline) {
        // The listener closes when this object goes, after the lock is given back.
        return Errorf(
            "no sign-in reached the CLI within {}: open the sign-in address in a browser on this "
            "machine, or run \"vyra login --no-launch-browser\" to sign in with a code",
            FormatWait(limit));
      }
      handover_->arrived.wait_for(lock, std::chrono::milliseconds(200));
    }
    outcome = handover_->outcome;
  }
  // The answer to the callback is written before the listener closes.
  ipv4_->Stop();
  if (ipv6_) ipv6_->Stop();
  return *outcome;
}

}  // namespace vyra::auth
