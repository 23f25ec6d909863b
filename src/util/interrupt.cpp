#include "util/interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstring>

namespace vyra {
namespace {

// What the handlers reach: a signal handler can only find its state through
// a global, and it may only touch lock-free atomics and async-signal-safe calls.
std::atomic<std::atomic<bool>*> cancel_switch{nullptr};
std::atomic<unsigned> grace_seconds{2};
// A pipe the handler writes one byte to, so that a read waiting for input
// wakes at Ctrl-C. Made once and kept for the process's life.
int wake_pipe[2] = {-1, -1};
struct sigaction previous_interrupt;
struct sigaction previous_alarm;

// The file RemoveOnSignal guards. A fixed buffer: a handler running on
// another thread never reads memory that was freed meanwhile.
char doomed_path[PATH_MAX];
std::atomic<bool> doomed{false};

void RemoveDoomed() {
  if (doomed.load()) unlink(doomed_path);
}

void EndAsInterrupted(int /*signal*/) {
  RemoveDoomed();
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

// The signal stays blocked until the handler returns; it is then delivered
// again with its default action and ends the program as it would have.
void RemoveAndEnd(int signal_number) {
  RemoveDoomed();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void OnInterrupt(int signal_number) {
  std::atomic<bool>* cancelled = cancel_switch.load();
  if (cancelled == nullptr || cancelled->load()) return EndAsInterrupted(signal_number);
  cancelled->store(true);
  if (wake_pipe[1] >= 0) {
    const int saved_errno = errno;
    const char byte = 1;
    (void)!write(wake_pipe[1], &byte, 1);
    errno = saved_errno;
  }
  alarm(grace_seconds.load());
}

}  // namespace

CancelOnInterrupt::CancelOnInterrupt(const Context& ctx, std::chrono::seconds grace) : ctx_(ctx) {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
  grace_seconds.store(static_cast<unsigned>(grace.count() > 0 ? grace.count() : 1));
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
  }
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

int CancelOnInterrupt::WakeFd() const { return installed_ ? wake_pipe[0] : -1; }

CancelOnInterrupt::~CancelOnInterrupt() {
  if (!installed_) return;
  sigaction(SIGINT, &previous_interrupt, nullptr);
  alarm(0);
  sigaction(SIGALRM, &previous_alarm, nullptr);
  cancel_switch.store(nullptr);
}

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(doomed_path) || doomed.load()) return;
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::memcpy(doomed_path, path.c_str(), path.size() + 1);
  doomed.store(true);
  registered_ = true;
  const int numbers[] = {SIGINT, SIGTERM, SIGHUP};
  for (std::size_t i = 0; i < saved_.size(); ++i) {
    Saved& saved = saved_[i];
    saved.signal_number = numbers[i];
    // Only default actions are taken over: an ignored signal stays ignored,
    // and CancelOnInterrupt's SIGINT removes the file when it ends the program.
    if (sigaction(saved.signal_number, nullptr, &saved.previous) != 0 ||
        saved.previous.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction remove {};
    remove.sa_handler = RemoveAndEnd;
    remove.sa_flags = SA_RESTART;
    sigemptyset(&remove.sa_mask);
    saved.installed = sigaction(saved.signal_number, &remove, nullptr) == 0;
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  if (!registered_) return;
  for (Saved& saved : saved_) {
    if (saved.installed) sigaction(saved.signal_number, &saved.previous, nullptr);
  }
  doomed.store(false);
}

}  // namespace vyra
