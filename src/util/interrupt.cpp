#include "util/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vyra {
namespace {

// What the handlers reach: a signal handler can only find its state through
// a global, and it may only touch lock-free atomics and async-signal-safe calls.
std::atomic<std::atomic<bool>*> cancel_switch{nullptr};
std::atomic<unsigned> grace_seconds{2};
struct sigaction previous_interrupt;
struct sigaction previous_alarm;

void EndAsInterrupted(int /*signal*/) {
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

void OnInterrupt(int signal_number) {
  std::atomic<bool>* cancelled = cancel_switch.load();
  if (cancelled == nullptr || cancelled->load()) return EndAsInterrupted(signal_number);
  cancelled->store(true);
  alarm(grace_seconds.load());
}

}  // namespace

CancelOnInterrupt::CancelOnInterrupt(const Context& ctx, std::chrono::seconds grace) : ctx_(ctx) {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
  grace_seconds.store(static_cast<unsigned>(grace.count() > 0 ? grace.count() : 1));
  cancel_switch.store(ctx_.cancelled.get());
  // Calls blocked in the kernel carry on (SA_RESTART): a prompt reading its
  // answer must not take the interruption for closed input.
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = OnInterrupt;
  on_interrupt.sa_flags = SA_RESTART;
  sigemptyset(&on_interrupt.sa_mask);
  struct sigaction on_alarm = on_interrupt;
  on_alarm.sa_handler = EndAsInterrupted;
  sigaction(SIGALRM, &on_alarm, &previous_alarm);
  sigaction(SIGINT, &on_interrupt, &previous_interrupt);
  installed_ = true;
}

CancelOnInterrupt::~CancelOnInterrupt() {
  if (!installed_) return;
  sigaction(SIGINT, &previous_interrupt, nullptr);
  alarm(0);
  sigaction(SIGALRM, &previous_alarm, nullptr);
  cancel_switch.store(nullptr);
}

}  // namespace vyra
