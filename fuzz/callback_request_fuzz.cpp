// Feeds arbitrary bytes, as the target of a request to the loopback sign-in
// listener and as text pasted in the sign-in with a code, to the callback
// reader and to the listener's decision on the request. Only a callback with
// this sign-in's state may settle the sign-in, a code is handed on only when
// the callback carries no error, and what the reader takes out of a target
// comes back unchanged from a target built of it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/listener.h"
#include "auth/oauth.h"
#include "http/client.h"

namespace {

using vyra::auth::Callback;

constexpr char kState[] = "m5W0qWq6bq7Ud3kQ3-4sbLqQhZk0P8aJ";
constexpr char kLanding[] = "https://vyra.example.com/signed-in";

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool Same(const Callback& a, const Callback& b) {
  return a.code == b.code && a.state == b.state && a.error == b.error && a.has_state == b.has_state;
}

void Decide(const Callback& callback, const std::string& expected) {
  auto decision = vyra::auth::DecideCallback(callback, expected, kLanding);
  const bool ours = callback.has_state && callback.state == expected;
  if (!ours || (callback.error.empty() && callback.code.empty())) {
    Check(!decision.outcome && decision.answer.status == 400);
    return;
  }
  Check(decision.outcome.has_value());
  if (!callback.error.empty()) {
    Check(!decision.outcome->ok() && decision.answer.status == 400);
    Check(decision.outcome->error().Text().find(callback.error) != std::string::npos);
    return;
  }
  Check(decision.outcome->ok() && **decision.outcome == callback.code);
  Check(decision.answer.status == 303 && decision.answer.headers.size() == 1 &&
        decision.answer.headers.front().second == kLanding);
}

void Target(std::string_view target) {
  Callback callback = vyra::auth::ParseCallback(target);
  if (target.find('?') == std::string_view::npos) Check(Same(callback, Callback{}));
  if (!callback.has_state) Check(callback.state.empty());

  // Each value escaped back into a target reads as it was.
  std::string rebuilt = "/?code=" + vyra::http::QueryEscape(callback.code);
  if (callback.has_state) rebuilt += "&state=" + vyra::http::QueryEscape(callback.state);
  if (!callback.error.empty()) rebuilt += "&error=" + vyra::http::QueryEscape(callback.error);
  Check(Same(vyra::auth::ParseCallback(rebuilt), callback));

  Decide(callback, kState);
  Decide(callback, "");
  if (callback.has_state) {
    Decide(callback, callback.state);
    Decide(callback, callback.state + "x");
  }
}

void Pasted(std::string_view pasted, const std::string& expected) {
  auto code = vyra::auth::CodeFromPastedText(pasted, expected);
  std::string_view trimmed = pasted;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  if (trimmed.find('?') == std::string_view::npos) {
    // A bare code is taken as it is.
    Check(code.ok() && *code == trimmed);
    return;
  }
  Callback callback = vyra::auth::ParseCallback(trimmed);
  const bool wanted = callback.error.empty() && !callback.code.empty() &&
                      (!callback.has_state || callback.state == expected);
  Check(code.ok() == wanted);
  if (code) {
    Check(*code == callback.code);
  } else {
    Check(!code.error().Text().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Target(text);
  Pasted(text, kState);
  Callback callback = vyra::auth::ParseCallback(text);
  if (callback.has_state) Pasted(text, callback.state);
  return 0;
}
