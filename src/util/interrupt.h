#ifndef VYRA_UTIL_INTERRUPT_H_
#define VYRA_UTIL_INTERRUPT_H_

#include <signal.h>

#include <array>
#include <chrono>
#include <string>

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

  // A descriptor that becomes readable once Ctrl-C has been pressed, for
  // reads that wait on a descriptor (a prompt's answer); -1 when SIGINT is
  // ignored and so never cancels.
  int WakeFd() const;

 private:
  Context ctx_;  // keeps the switch alive for the signal handler
  bool installed_ = false;
};

// While it lives, a program ended by SIGINT, SIGTERM or SIGHUP removes `path`
// first, so a half-written file does not outlive it. Under CancelOnInterrupt
// the first SIGINT only cancels (the work's own cleanup runs) and the file
// goes when the program is ended. A signal that was ignored stays ignored.
// One path at a time.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  struct Saved {
    int signal_number;
    struct sigaction previous;
    bool installed;
  };
  std::array<Saved, 3> saved_{};
  bool registered_ = false;
};

}  // namespace vyra

#endif  // VYRA_UTIL_INTERRUPT_H_
