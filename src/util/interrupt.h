#ifndef VYRA_UTIL_INTERRUPT_H_
#define VYRA_UTIL_INTERRUPT_H_

#include <chrono>

#include "util/context.h"

namespace vyra {

// While it lives, Ctrl-C (SIGINT) cancels `ctx` instead of killing the
// program, so network waits end with an error saying what was cancelled and
// the command returns through its usual cleanup. Work that does not follow
// the context must not leave the user stuck: a second Ctrl-C, or `grace`
// passing after the first, ends the program as an interrupted one. A program
// started with SIGINT ignored keeps ignoring it.
class CancelOnInterrupt {
 public:
  explicit CancelOnInterrupt(const Context& ctx,
                             std::chrono::seconds grace = std::chrono::seconds(2));
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

 private:
  Context ctx_;  // keeps the switch alive for the signal handler
  bool installed_ = false;
};

}  // namespace vyra

#endif  // VYRA_UTIL_INTERRUPT_H_
