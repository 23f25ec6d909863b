/*
 * Builds error values and renders their text. The factories set the failed flag, code and kind
 * together, while the With and Mark methods return changed copies and leave the original as it
 * was.
 */
#include "util/error.h"

#include <array>

namespace vyra {

std::string_view StatusCodeName(StatusCode code) {
  // The position is the numeric status code, so the order must follow StatusCode; a number past
  // the end reads as "Unknown".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

namespace {

// The kinds status codes have: the ones some decision reads.
ErrorKind KindOfStatus(StatusCode code) {
  switch (code) {
    case StatusCode::kUnauthenticated:
      return ErrorKind::kUnauthenticated;
    case StatusCode::kInvalidArgument:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kUnspecified;
  }
}

}  // namespace

Error::Error(ErrorKind kind, std::string text)
    : failed_(true), kind_(kind), message_(std::move(text)) {}

Error Error::Plain(std::string text) {
  Error error;
  error.failed_ = true;
  error.message_ = std::move(text);
  return error;
}

Error Error::Status(StatusCode code, std::string message) {
  Error error;
  error.failed_ = true;
  error.code_ = code;
  error.kind_ = KindOfStatus(code);
  error.message_ = std::move(message);
  return error;
}

Error Error::Wrap(const Error& inner, std::string text) {
  Error error = Plain(std::move(text));
  // The wrap flag makes IsStatus() false, so Text() prints the new text without the "rpc error"
  // prefix while code() still gives the inner code. Wrapping a wrapped error keeps the code too.
  if (inner.code_ != StatusCode::kOk) {
    error.code_ = inner.code_;
    error.wraps_ = true;
  }
  // Kind, hint and cancellation carry over, but the reported mark does not, so a wrapped error
  // counts as not yet shown.
  error.kind_ = inner.kind_;
  error.hint_ = inner.hint_;
  error.cancelled_ = inner.cancelled_;
  return error;
}

Error Error::WithHint(std::string hint) const {
  Error error = *this;
  error.hint_ = std::move(hint);
  return error;
}

Error Error::MarkReported() const {
  Error error = *this;
  // Copying failed_ instead of setting true keeps a success value unmarked.
  error.reported_ = failed_;
  return error;
}

Error Error::MarkCancelled() const {
  Error error = *this;
  error.cancelled_ = failed_;
  return error;
}

std::string Error::Text() const {
  if (IsStatus()) {
    return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code_), message_);
  }
  return message_;
}

}  // namespace vyra
