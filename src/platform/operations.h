#ifndef VYRA_PLATFORM_OPERATIONS_H_
#define VYRA_PLATFORM_OPERATIONS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "google/longrunning/operations.pb.h"
#include "google/protobuf/any.pb.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::platform {

namespace longrunning = ::google::longrunning;

// The one RPC an operation is followed through. Both the products service and
// the define-build-deploy service offer it; callers say which one they poll.
class OperationGetter {
 public:
  virtual ~OperationGetter() = default;
  virtual Result<longrunning::Operation> GetOperation(
      const Context& ctx, const longrunning::GetOperationRequest& request) = 0;
};

// How often a wait polls and how it sleeps in between; tests pass a sleep
// that returns at once. A sleep ends early once the context is cancelled.
struct PollTiming {
  std::chrono::nanoseconds interval;
  std::function<void(const Context& ctx, std::chrono::nanoseconds)> sleep;
};

inline constexpr std::chrono::nanoseconds kWaitInterval = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kWaitOperationInterval = std::chrono::seconds(1);

// Sleeps on the calling thread for the given interval, or until the context
// is cancelled.
PollTiming RealPollTiming(std::chrono::nanoseconds interval);

// The error of a wait the command's cancellation ended.
Error WaitCancelled(const std::optional<longrunning::Operation>& op);

// The text of a poll rejected as unauthenticated: the connection most likely
// went away while the platform kept working.
inline constexpr char kConnectionResetText[] =
    "Your client connection may have reset before the long running operation completed.\n"
    "Please follow the cloud build logs for completion status.";

// The settings of one Wait.
struct WaitRequest {
  OperationGetter* operations_client = nullptr;
  std::string start_message;
  std::string success_message;
  bool use_spinner = false;
  // When set, gives the spinner's text for each polled operation (its
  // progress); an empty text keeps the current one.
  std::function<std::string(const longrunning::Operation&)> progress_text;
};

// Follows one operation to its end, keeping the last operation received.
class Helper {
 public:
  Helper(std::optional<longrunning::Operation> op, console::Console& console,
         PollTiming timing = RealPollTiming(kWaitInterval));

  // Polls every interval until the operation is done (success), a poll or
  // the operation fails, or `ctx` is cancelled. Prints each polled operation as a debug line; with
  // `use_spinner` it shows the start text and ends with the success text.
  Error Wait(const Context& ctx, const WaitRequest& request);

  // The last operation received, or nothing after a failed poll.
  const std::optional<longrunning::Operation>& Op() const { return op_; }

 private:
  std::optional<longrunning::Operation> op_;
  console::Console& console_;
  PollTiming timing_;
};

Helper NewHelper(longrunning::Operation op, console::Console& console,
                 PollTiming timing = RealPollTiming(kWaitInterval));

// Called with the metadata of every successful poll that carries some.
using MetadataCallback = std::function<Error(const google::protobuf::Any& metadata)>;

// Polls every interval until `op` is done and returns the finished operation;
// cancelling `ctx` ends the wait between polls or during one. The operation
// passed in is only looked at for `done`.
Result<longrunning::Operation> WaitOperation(
    const Context& ctx, std::optional<longrunning::Operation> op, OperationGetter& getter,
    const MetadataCallback& callback,
    const PollTiming& timing = RealPollTiming(kWaitOperationInterval));

// The error of a progress report or an answer that is not of the type the
// wait expects; `what` names the operation ("build", "deployment").
Error UnexpectedMessage(std::string_view part, std::string_view what,
                        const google::protobuf::Any& message);

// A metadata callback that reads each progress report as a `Metadata` and
// hands it to `show`; a report of another type ends the wait with an error.
template <typename Metadata>
MetadataCallback ReadProgress(std::string_view what, std::function<void(const Metadata&)> show) {
  return [what = std::string(what),
          show = std::move(show)](const google::protobuf::Any& metadata) -> Error {
    Metadata progress;
    if (!metadata.UnpackTo(&progress)) return UnexpectedMessage("progress", what, metadata);
    show(progress);
    return {};
  };
}

// Reads a finished operation's answer into `response`; an answer of another
// type is an error.
Error ReadAnswer(const longrunning::Operation& finished, google::protobuf::Message& response,
                 std::string_view what);

// The error a failed poll turns into.
Error PollError(const Error& poll_failure);

// An operation in the protocol-buffer text format, on one line.
std::string OperationText(const longrunning::Operation& op);

}  // namespace vyra::platform

#endif  // VYRA_PLATFORM_OPERATIONS_H_
