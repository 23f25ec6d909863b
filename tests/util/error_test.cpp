/*
 * Checks that an error keeps its kind, text and hint as helpers wrap, mark or extend it, and when
 * it counts as cancelled. One table runs each way of making an error through the same four checks.
 * The second test covers the two routes to IsCancelled, the kind and the mark, and the errors that
 * must not take either.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace vyra {
namespace {

// What each way of making or passing on an error does to its kind: code that
// decides reads the kind, so a step that adds context must not lose it.
TEST(ErrorKind, KeptThroughEveryHelperThatAddsContext) {
  struct Case {
    const char* label;
    Error error;
    ErrorKind want;
    std::string want_text;
  };
  const Error behind(ErrorKind::kBehindRemote, "local branch not up to date");
  // Wrap takes the whole new text and does not prepend to the old one, so callers repeat the cause
  // if they want it shown; the wrapped status ends up as a bare "x". An unauthenticated status
  // maps to a kind of its own, while a NotFound status stays unspecified and is recognisable by
  // its text.
  const Case cases[] = {
      {"made of a kind", behind, ErrorKind::kBehindRemote, "local branch not up to date"},
      {"formatted", Errorf(ErrorKind::kNoData, "no {} data to write", "file"), ErrorKind::kNoData,
       "no file data to write"},
      {"plain text has none", Error::Plain("anything"), ErrorKind::kUnspecified, "anything"},
      {"with a hint", behind.WithHint("pull first"), ErrorKind::kBehindRemote,
       "local branch not up to date"},
      {"wrapped with context", Error::Wrap(behind, "tagging: local branch not up to date"),
       ErrorKind::kBehindRemote, "tagging: local branch not up to date"},
      {"reported", behind.MarkReported(), ErrorKind::kBehindRemote, "local branch not up to date"},
      {"cancelled run keeps the cause", behind.MarkCancelled(), ErrorKind::kBehindRemote,
       "local branch not up to date"},
      {"unauthenticated status", Error::Status(StatusCode::kUnauthenticated, "token expired"),
       ErrorKind::kUnauthenticated, "rpc error: code = Unauthenticated desc = token expired"},
      {"wrapped status", Error::Wrap(Error::Status(StatusCode::kUnauthenticated, "expired"), "x"),
       ErrorKind::kUnauthenticated, "x"},
      {"status without a kind", Error::Status(StatusCode::kNotFound, "gone"),
       ErrorKind::kUnspecified, "rpc error: code = NotFound desc = gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(c.error.failed());
    EXPECT_EQ(c.error.Kind(), c.want);
    EXPECT_TRUE(c.error.Is(c.want));
    EXPECT_EQ(c.error.Text(), c.want_text);
  }
  // A default Error means success. It must not match even kUnspecified, or a test for that kind
  // would take success for a failure.
  EXPECT_FALSE(Error().Is(ErrorKind::kUnspecified)) << "success is of no kind";
  EXPECT_EQ(Error::Wrap(behind, "x").WithHint("h").Hint(), "h");
}

TEST(ErrorKind, CancelledByKindOrByTheRunsMark) {
  EXPECT_TRUE(Error(ErrorKind::kCancelled, "cancelled at \"Name\"").IsCancelled());
  EXPECT_TRUE(Error::Wrap(Error(ErrorKind::kCancelled, "x"), "y: x").IsCancelled());
  // The mark alone is enough: this plain error has no kind, yet counts as cancelled.
  EXPECT_TRUE(Error::Plain("ssh: exited with status 255").MarkCancelled().IsCancelled());
  EXPECT_FALSE(Error::Status(StatusCode::kCancelled, "the server ended the call").IsCancelled())
      << "a call the platform ended was not cancelled by the user";
  // Marking a success leaves it a success, so a run that finished is not reported as cancelled.
  EXPECT_FALSE(Error().MarkCancelled().IsCancelled());
}

}  // namespace
}  // namespace vyra
