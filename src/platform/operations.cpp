#include "platform/operations.h"

#include <google/protobuf/text_format.h>

#include <thread>

#include "console/spinner.h"
#include "util/text.h"

namespace vyra::platform {

PollTiming RealPollTiming(std::chrono::nanoseconds interval) {
  return {interval, [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }};
}

Error PollError(const Error& poll_failure) {
  if (!poll_failure.IsStatus()) return poll_failure;
  if (poll_failure.code() == StatusCode::kUnauthenticated) {
    return Error::Plain(kConnectionResetText);
  }
  // A platform gone away mid-wait keeps the hint naming the address tried;
  // one that ended the call itself gets a word on what that means.
  Error plain = Error::Plain(poll_failure.Message());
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
  if (finished.response().UnpackTo(&response)) return {};
  return UnexpectedMessage("answer", what, finished.response());
}

std::string OperationText(const longrunning::Operation& op) {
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
    timing_.sleep(timing_.interval);
    longrunning::GetOperationRequest poll;
    poll.set_name(op_ ? op_->name() : std::string());
    Result<longrunning::Operation> answer = request.operations_client->GetOperation(ctx, poll);
    if (!answer) {
      op_.reset();
      // The spinner is left without a mark on failure.
      spinner.Stop();
      return PollError(answer.error());
    }
    op_ = std::move(*answer);
    console_.DebugPrinter().Println(OperationText(*op_));
    if (op_->has_error()) {
      spinner.Stop();
      return Error::Plain(PrintablePeerText(op_->error().message()));
    }
  }
}

Result<longrunning::Operation> WaitOperation(const Context& ctx,
                                             std::optional<longrunning::Operation> op,
                                             OperationGetter& getter,
                                             const MetadataCallback& callback,
                                             const PollTiming& timing) {
  while (true) {
    if (op && op->done()) return std::move(*op);
    timing.sleep(timing.interval);
    longrunning::GetOperationRequest poll;
    poll.set_name(op ? op->name() : std::string());
    Result<longrunning::Operation> answer = getter.GetOperation(ctx, poll);
    if (!answer) return PollError(answer.error());
    op = std::move(*answer);
    if (op->has_error()) return Error::Plain(PrintablePeerText(op->error().message()));
    if (callback && op->has_metadata()) {
      if (Error error = callback(op->metadata())) return error;
    }
  }
}

}  // namespace vyra::platform
