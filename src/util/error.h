#ifndef VYRA_UTIL_ERROR_H_
#define VYRA_UTIL_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace vyra {

// The status codes the platform and several modules use; the numbers are the
// gRPC ones, so a status error reads the same wherever it was made.
enum class StatusCode : std::uint8_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

std::string_view StatusCodeName(StatusCode code);

// An error value: either nothing (success), a plain text, a status error (a
// code and a message), or a text made around a status error that keeps the
// inner code so advice can still recognise it.
class Error {
 public:
  Error() = default;

  static Error Plain(std::string text);
  static Error Status(StatusCode code, std::string message);
  // Formats `text` around `inner`; keeps the inner status code when there is one.
  static Error Wrap(const Error& inner, std::string text);

  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }

  // The whole text: "rpc error: code = <Name> desc = <message>" for a status
  // error, otherwise the text itself.
  std::string Text() const;
  // The message alone for a status error, the text otherwise.
  const std::string& Message() const { return message_; }
  StatusCode code() const { return code_; }
  // One line that tells the user where to go next (the help to read, the
  // setting that chose an address); printed after the error, never part of
  // its text.
  Error WithHint(std::string hint) const;
  const std::string& Hint() const { return hint_; }
  bool IsStatus() const { return failed_ && code_ != StatusCode::kOk && !wraps_; }
  bool WrapsStatus() const { return wraps_; }
  // The same error, marked as ending work the user cancelled (Ctrl-C), so the
  // run ends as an interrupted one; the text says what was cancelled.
  Error MarkCancelled() const;
  bool IsCancelled() const { return cancelled_; }
  // The same error, marked as already shown to the user by the command that
  // met it: the run still fails, and the entry prints nothing more.
  Error MarkReported() const;
  bool IsReported() const { return reported_; }

 private:
  bool failed_ = false;
  bool wraps_ = false;
  bool cancelled_ = false;
  bool reported_ = false;
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
  std::string hint_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Plain(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error StatusErrorf(StatusCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Status(code, fmt::format(format, std::forward<Args>(args)...));
}

// A value or the error that kept it from being made.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vyra

#endif  // VYRA_UTIL_ERROR_H_
