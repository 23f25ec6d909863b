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

// What went wrong, as code decides on it: texts are for people and may be
// reworded, a kind is not. Only what some decision needs has a kind.
enum class ErrorKind : std::uint8_t {
  kUnspecified = 0,    // nothing is decided on it beyond its failing
  kCancelled,          // the user cancelled the work (Ctrl-C): the run ends as interrupted
  kUnauthenticated,    // the platform did not accept who we are (status code 16)
  kInvalidArgument,    // an argument that is not of the form asked for (status code 3)
  kNoDefinition,       // the service has no definition on the platform yet
  kNotBuilt,           // the service has not been built, so there is nothing to deploy
  kRepositoryMissing,  // no local repository where one must be
  kBehindRemote,       // the local branch lacks commits its remote holds
  kUntrackedFiles,     // the working tree holds files git does not track
  kNeedsMerge,         // the local and remote histories diverged: only a merge joins them
  kNoData,             // there is nothing to write
  kHostKeyUnknown,     // the git host's key is not trusted here (or nothing is trusted)
  kHostKeyChanged,     // the git host showed another key than the one trusted
  kHandshakeFailed,    // any other failed SSH handshake (our key refused, no common algorithm)
  kUnreachable,        // the network path to a host broke (no route, connection reset)
  kProgramMissing,     // a program to run is not installed
  kNoBrowser,          // no browser could be started to show a page
};

// An error value: either nothing (success), a plain text, a status error (a
// code and a message), or a text made around a status error that keeps the
// inner code so advice can still recognise it. Each failure has a kind.
class Error {
 public:
  Error() = default;
  // A plain text of the given kind.
  Error(ErrorKind kind, std::string text);

  static Error Plain(std::string text);
  // A status error takes the kind its code has (unauthenticated, invalid
  // argument), whichever module makes it.
  static Error Status(StatusCode code, std::string message);
  // Formats `text` around `inner`; keeps the inner kind, and the inner status
  // code when there is one.
  static Error Wrap(const Error& inner, std::string text);

  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return failed_ && kind_ == kind; }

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
  // The same error, marked as ending a run the user cancelled (Ctrl-C), so the
  // run ends as an interrupted one; its kind, the cause, is kept for advice.
  // An error of the kind kCancelled is cancelled without the mark.
  Error MarkCancelled() const;
  bool IsCancelled() const { return cancelled_ || Is(ErrorKind::kCancelled); }
  // The same error, marked as already shown to the user by the command that
  // met it: the run still fails, and the entry prints nothing more.
  Error MarkReported() const;
  bool IsReported() const { return reported_; }

 private:
  bool failed_ = false;
  bool wraps_ = false;
  bool cancelled_ = false;
  bool reported_ = false;
  ErrorKind kind_ = ErrorKind::kUnspecified;
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
  std::string hint_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Plain(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error(kind, fmt::format(format, std::forward<Args>(args)...));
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
