/*
 * Follows a long-running operation by polling it until it is done, fails or is cancelled, and
 * words the failures for the user. Two loops share the same order of sleep, cancellation check,
 * poll and error check: one keeps the latest answer in the helper and drives a spinner, the other
 * works on its own argument and passes metadata to a callback. Both send a cancelled wait through
 * WaitCancelled and a failed poll through PollError. Once an operation has finished, ReadAnswer
 * unpacks its response.
 */
#include "platform/operations.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <thread>

#include "console/spinner.h"
#include "util/text.h"
#include "vyra_schemas.h"

namespace vyra::platform {

namespace {

// How often a sleep between polls looks at the cancellation switch, which a
// signal handler sets and so cannot wake a waiting thread itself.
constexpr std::chrono::milliseconds kSleepSlice{50};

void SleepUnlessCancelled(const Context& ctx, std::chrono::nanoseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  // The end is fixed up front on the steady clock, so slices that overrun do not add up. A 120 ms
  // pause sleeps about 50, 50 and 20 ms, and a cancellation is noticed after at most about one
  // slice.
  while (!ctx.Cancelled()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSleepSlice));
  }
}

}  // namespace

PollTiming RealPollTiming(std::chrono::nanoseconds interval) {
  return {interval, SleepUnlessCancelled};
}

Error WaitCancelled(const std::optional<longrunning::Operation>& op) {
  // Ctrl-C stops only the following: the platform is not asked to stop.
  constexpr std::string_view kGoesOn =
      "The operation goes on on the platform; only this run stopped following it.";
  // Without an operation, or with one that has no name, the text leaves the name out.
  if (!op || op->name().empty()) {
    return Errorf(ErrorKind::kCancelled, "waiting for the operation: cancelled")
        .WithHint(std::string(kGoesOn));
  }
  return Errorf(ErrorKind::kCancelled, "waiting for the operation {}: cancelled",
                PrintablePeerText(op->name()))
      .WithHint(std::string(kGoesOn));
}

Error PollError(const Error& poll_failure) {
  // Errors that are not a status pass through unchanged, with their kind and hint.
  if (!poll_failure.IsStatus()) return poll_failure;
  if (poll_failure.code() == StatusCode::kUnauthenticated) {
    return Error::Plain(kConnectionResetText);
  }
  // A platform gone away mid-wait keeps the hint naming the address tried;
  // one that ended the call itself gets a word on what that means.
  Error plain = Error::Plain(poll_failure.Message());
  // An existing hint wins over the one for a cancelled call below, since WithHint is applied once
  // at most.
  if (!poll_failure.Hint().empty()) return plain.WithHint(poll_failure.Hint());
  if (poll_failure.code() == StatusCode::kCancelled) {
    return plain.WithHint(
        "The platform ended the call while the operation was being followed; the operation may "
        "still finish: follow it in the build logs.");
  }
  return plain;
}

Error UnexpectedMessage(std::string_view part, std::string_view what,
                        const google::protobuf::Any& message) {
  return Errorf("cannot read the {} of the {}: it holds {}", part, what,
                PrintablePeerText(message.type_url()));
}

Error ReadAnswer(const longrunning::Operation& finished, google::protobuf::Message& response,
                 std::string_view what) {
  // Unpacking fails when the type differs or the bytes do not parse. An operation without a
  // response yields an empty Any, so it also ends in the error, with an empty type URL.
  if (finished.response().UnpackTo(&response)) return {};
  return UnexpectedMessage("answer", what, finished.response());
}

std::string OperationText(const longrunning::Operation& op) {
  // The answer or metadata in an Any is printed as its own type, looked up
  // by name.
  proto::RegisterSchemas();
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  std::string text;
  printer.PrintToString(op, &text);
  // Single-line mode leaves a trailing blank.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Helper::Helper(std::optional<longrunning::Operation> op, console::Console& console,
               PollTiming timing)
    : op_(std::move(op)), console_(console), timing_(std::move(timing)) {}

Helper NewHelper(longrunning::Operation op, console::Console& console, PollTiming timing) {
  return Helper(std::move(op), console, std::move(timing));
}

Error Helper::Wait(const Context& ctx, const WaitRequest& request) {
  console::Spinner spinner(console_);
  if (request.use_spinner) spinner.Start(request.start_message);
  while (true) {
    if (op_ && op_->done()) {
      if (request.use_spinner) spinner.Success(request.success_message);
      return Error();
    }
    // Cancellation is checked on both sides of the sleep: before, to skip a pointless pause, and
    // after, so that no poll starts once the user has given up.
    if (!ctx.Cancelled()) timing_.sleep(ctx, timing_.interval);
    if (ctx.Cancelled()) {
      spinner.Stop();
      return WaitCancelled(op_);
    }
    longrunning::GetOperationRequest poll;
    poll.set_name(op_ ? op_->name() : std::string());
    Result<longrunning::Operation> answer = request.operations_client->GetOperation(ctx, poll);
    if (!answer) {
      // The spinner is left without a mark on failure.
      spinner.Stop();
      // A poll the cancellation cut short is the wait's cancellation.
      Error error = ctx.Cancelled() ? WaitCancelled(op_) : PollError(answer.error());
      // Cleared only now because WaitCancelled above still reads the name from it.
      op_.reset();
      return error;
    }
    op_ = std::move(*answer);
    console_.DebugPrinter().Println(OperationText(*op_));
    // Must come before the next turn of the loop: an operation that failed is also done, and the
    // check at the top would report it as a success.
    if (op_->has_error()) {
      spinner.Stop();
      return Error::Plain(PrintablePeerText(op_->error().message()));
    }
    if (request.use_spinner && request.progress_text) {
      if (std::string text = request.progress_text(*op_); !text.empty()) spinner.UpdateText(text);
    }
  }
}

Result<longrunning::Operation> WaitOperation(const Context& ctx,
                                             std::optional<longrunning::Operation> op,
                                             OperationGetter& getter,
                                             const MetadataCallback& callback,
                                             const PollTiming& timing) {
  while (true) {
    // An operation that arrives done returns without a sleep or a poll. Otherwise the sleep comes
    // first: at a 2 s interval, one that is done on the third poll takes about 6 s plus the calls.
    if (op && op->done()) return std::move(*op);
    if (!ctx.Cancelled()) timing.sleep(ctx, timing.interval);
    if (ctx.Cancelled()) return WaitCancelled(op);
    longrunning::GetOperationRequest poll;
    poll.set_name(op ? op->name() : std::string());
    Result<longrunning::Operation> answer = getter.GetOperation(ctx, poll);
    if (!answer) return ctx.Cancelled() ? WaitCancelled(op) : PollError(answer.error());
    op = std::move(*answer);
    if (op->has_error()) return Error::Plain(PrintablePeerText(op->error().message()));
    // The callback also sees the metadata of the final answer, as the done check comes a turn
    // later. An error from it ends the wait, even if the operation has finished.
    if (callback && op->has_metadata()) {
      if (Error error = callback(op->metadata())) return error;
    }
  }
}

}  // namespace vyra::platform
