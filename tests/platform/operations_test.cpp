/*
 * Checks how Helper::Wait and WaitOperation follow a long-running operation to its end, its
 * failure or its cancellation. Builder functions make operations in a given state, and a fake
 * getter replays them one per poll while noting each request. Most tests also swap the sleep for
 * one that only records the pause, so they run without delay and can compare exact intervals. Both
 * waits pause first and poll afterwards, so the number of pauses matches the number of polls. The
 * cancellation test instead uses the real sleep, because interrupting it is the point.
 */
#include "platform/operations.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "support/locked_buffer.h"
#include "support/scripted_console.h"
#include "vyra/os/services/dbd/v1/dbd.pb.h"

namespace vyra::platform {
namespace {

using std::chrono::nanoseconds;

// Answers polls from a script and records what it was asked.
class ScriptedGetter : public OperationGetter {
 public:
  // Answers are handed out front to back, one per poll. An empty script suits tests that expect no
  // poll at all.
  explicit ScriptedGetter(std::deque<Result<longrunning::Operation>> answers)
      : answers_(std::move(answers)) {}

  Result<longrunning::Operation> GetOperation(
      const Context& ctx, const longrunning::GetOperationRequest& request) override {
    // Recorded before the script is consulted, so polls that fail or overrun the script are
    // counted too. Entry i of names and entry i of metadata belong to the same poll.
    names.push_back(request.name());
    metadata.push_back(ctx.metadata);
    // Calling front() on an empty deque is undefined, so a wait that polls too often gets an
    // error, which ends it with a recognisable text.
    if (answers_.empty()) return Error::Plain("no more answers scripted");
    // Copied out before pop_front(), which destroys the element that front() refers to.
    Result<longrunning::Operation> answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  std::vector<std::string> names;
  std::vector<std::vector<std::pair<std::string, std::string>>> metadata;

 private:
  std::deque<Result<longrunning::Operation>> answers_;
};

longrunning::Operation Running(const std::string& name, const std::string& message = "") {
  longrunning::Operation op;
  op.set_name(name);
  // Without a message the metadata field stays unset, so has_metadata() is false. Tests rely on
  // this to script a poll that carries no metadata.
  if (!message.empty()) {
    vyra::os::services::dbd::v1::RunBuildMetadata metadata;
    metadata.set_message(message);
    op.mutable_metadata()->PackFrom(metadata);
  }
  return op;
}

longrunning::Operation Done(const std::string& name, const std::string& message = "") {
  longrunning::Operation op = Running(name, message);
  op.set_done(true);
  // Packing an empty response still records its type, which is what the Is<RunBuildResponse>()
  // check later looks at.
  op.mutable_response()->PackFrom(vyra::os::services::dbd::v1::RunBuildResponse());
  return op;
}

// Starts from Running rather than Done, so the operation is finished but carries an error instead
// of a response. It can still have metadata, which lets a test see whether the error or the
// metadata is handled first.
longrunning::Operation Failed(const std::string& name, const std::string& error,
                              const std::string& message = "") {
  longrunning::Operation op = Running(name, message);
  op.set_done(true);
  op.mutable_error()->set_code(13);
  op.mutable_error()->set_message(error);
  return op;
}

// Stands in for the real sleep: it notes the requested pause and returns at once, without looking
// at the context.
struct Sleeps {
  std::vector<nanoseconds> pauses;
  PollTiming Timing(nanoseconds interval) {
    // The lambda holds a pointer to this object, so a Sleeps must stay in place and outlive
    // whatever uses its timing. The tests declare it before the helper for that reason.
    return {interval, [this](const Context&, nanoseconds pause) { pauses.push_back(pause); }};
  }
};

std::string MessageOf(const google::protobuf::Any& metadata) {
  vyra::os::services::dbd::v1::RunBuildMetadata decoded;
  // The marker text makes a wrong metadata type show up in a failed comparison instead of passing
  // for an empty message.
  if (!metadata.UnpackTo(&decoded)) return "<undecodable>";
  return decoded.message();
}

TEST(WaitTest, AlreadyDoneEndsAtOnceWithTheSuccessLine) {
  testing::ScriptedConsole console;
  // With nothing scripted, any poll would return an error and fail the test.
  ScriptedGetter getter({});
  Sleeps sleeps;
  Helper helper = NewHelper(Done("operations/1"), console.console, sleeps.Timing(kWaitInterval));
  Error error = helper.Wait(Context(), {&getter, "Building", "Built!", true});
  EXPECT_FALSE(error) << error.Text();
  EXPECT_TRUE(getter.names.empty());
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_NE(console.Output().find("Built!"), std::string::npos) << console.Output();
}

TEST(WaitTest, PollsEveryFiveSecondsUntilDoneAndPrintsEachOperationAsDebug) {
  testing::ScriptedConsole console;
  console.console.SetDebug(true);
  ScriptedGetter getter({Running("operations/7", "step 1"), Done("operations/7", "step 2")});
  Sleeps sleeps;
  Helper helper = NewHelper(Running("operations/7"), console.console, sleeps.Timing(kWaitInterval));
  Context ctx;
  ctx.metadata.emplace_back("authorization", "Bearer token");
  Error error = helper.Wait(ctx, {&getter, "Building", "Built!", true});
  EXPECT_FALSE(error) << error.Text();
  // The name comes from the operation the helper was created with and is sent again on each poll.
  EXPECT_EQ(getter.names, (std::vector<std::string>{"operations/7", "operations/7"}));
  // Whatever metadata the caller put in the context must reach the getter, otherwise polls would
  // go out without the authorization entry.
  EXPECT_EQ(getter.metadata.front(), ctx.metadata);
  // Two polls give two pauses of 5,000,000,000 ns, or 5 s each: the first poll is preceded by a
  // pause as well.
  EXPECT_EQ(sleeps.pauses,
            (std::vector<nanoseconds>{nanoseconds(5000000000), nanoseconds(5000000000)}));
  // The helper replaces its starting operation with the one polled last, so a caller can read the
  // final state from it after the wait.
  ASSERT_TRUE(helper.Op().has_value());
  EXPECT_TRUE(helper.Op()->done());
  std::string out = console.Output();
  // One debug line per polled operation, in the single-line text format.
  EXPECT_NE(out.find("DEBUG   name: \"operations/7\" metadata { "
                     "[type.googleapis.com/vyra.os.services.dbd.v1.RunBuildMetadata] { "
                     "message: \"step 1\" } }\n"),
            std::string::npos)
      << out;
  // Metadata and result are expected in one line, so the finished operation is printed as well,
  // not just the running ones.
  EXPECT_NE(out.find("message: \"step 2\" } } done: true response { "), std::string::npos) << out;
  EXPECT_NE(out.find("Built!"), std::string::npos) << out;
}

TEST(WaitTest, DebugLinesOnlyWithDebugOn) {
  testing::ScriptedConsole console;
  ScriptedGetter getter({Done("operations/7")});
  Sleeps sleeps;
  Helper helper = NewHelper(Running("operations/7"), console.console, sleeps.Timing(kWaitInterval));
  EXPECT_FALSE(helper.Wait(Context(), {&getter, "Building", "Built!", false}));
  // With debug off and the last request field false, even the success line is left out.
  EXPECT_EQ(console.Output(), "");
}

// With a progress hook the spinner shows each polled operation's text as it
// arrives; an empty text leaves the one before.
TEST(WaitTest, TheProgressHookSetsTheSpinnersTextPerPoll) {
  std::istringstream in;
  testing::LockedBuffer buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  console::Console terminal(in, out, err, false, true, false);
  ScriptedGetter getter(
      {Running("operations/7", "step 1"), Running("operations/7"), Done("operations/7", "step 3")});
  Sleeps sleeps;
  Helper helper = NewHelper(Running("operations/7"), terminal, sleeps.Timing(kWaitInterval));
  WaitRequest wait{&getter, "Building", "Built!", true};
  std::vector<std::string> seen;
  wait.progress_text = [&seen](const longrunning::Operation& op) {
    // The has_metadata() check matters: a default Any names no type, so MessageOf would return the
    // undecodable marker rather than the empty text this test needs.
    seen.push_back(op.has_metadata() ? MessageOf(op.metadata()) : "");
    return seen.back();
  };
  EXPECT_FALSE(helper.Wait(Context(), wait));
  // Asked for every poll, the one that found the operation done included.
  EXPECT_EQ(seen, (std::vector<std::string>{"step 1", "", "step 3"}));
  const std::string shown = buffer.Snapshot();
  // The searches below build on each other's positions to prove order: Building, then step 1, then
  // step 3, then the success line.
  const std::size_t step = shown.find(" step 1 (");
  ASSERT_NE(step, std::string::npos) << shown;
  // If the opening text never appeared, find() would return npos, the largest possible value, and
  // this comparison would fail as it should.
  EXPECT_LT(shown.find(" Building ("), step) << shown;
  // The second poll yields an empty text. Falling back to the opening text at that point would
  // make it appear again after step 1.
  EXPECT_EQ(shown.find(" Building (", step), std::string::npos) << shown;
  const std::size_t last = shown.find(" step 3 (", step);
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_NE(shown.find("Built!\n", last), std::string::npos) << shown;
}

TEST(WaitTest, FailuresEndTheWaitWithoutTheSuccessLine) {
  struct Case {
    const char* label;
    Result<longrunning::Operation> answer;
    std::string want;
  };
  // Each case scripts a single answer. An operation that finished with an error fails the wait
  // just as a failed poll does, and an unauthenticated status has its own text replaced by the
  // connection reset text.
  const Case cases[] = {
      {"operation error", Failed("operations/3", "quota exceeded"), "quota exceeded"},
      {"unauthenticated poll", Error::Status(StatusCode::kUnauthenticated, "token expired"),
       kConnectionResetText},
      {"other status", Error::Status(StatusCode::kNotFound, "operation gone"), "operation gone"},
      {"plain failure", Error::Plain("connection reset by peer"), "connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScriptedConsole console;
    ScriptedGetter getter({c.answer});
    Sleeps sleeps;
    Helper helper =
        NewHelper(Running("operations/3"), console.console, sleeps.Timing(kWaitInterval));
    Error error = helper.Wait(Context(), {&getter, "Building", "Built!", true});
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Text(), c.want);
    // Holds for the cases that start from a status too: the wait passes on the text, not the
    // status.
    EXPECT_FALSE(error.IsStatus());
    EXPECT_EQ(console.Output().find("Built!"), std::string::npos);
    // One poll means no retry after a failure. A second one would also have changed the text to
    // the getter's own error.
    EXPECT_EQ(getter.names.size(), 1u);
  }
}

// An operation that is done on arrival comes back as a success even though it carries an error, so
// the caller has to inspect it. The same error found by polling fails the wait instead, as
// WaitOperationTest.FailuresEndTheWait shows.
TEST(WaitOperationTest, AlreadyDoneIsReturnedWithoutLookingAtItsResult) {
  ScriptedGetter getter({});
  Sleeps sleeps;
  int calls = 0;
  Result<longrunning::Operation> op = WaitOperation(
      Context(), Failed("operations/9", "broken", "final"), getter,
      [&](const google::protobuf::Any&) {
        ++calls;
        return Error();
      },
      sleeps.Timing(kWaitOperationInterval));
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_TRUE(op->has_error());
  EXPECT_TRUE(getter.names.empty());
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_EQ(calls, 0);
}

TEST(WaitOperationTest, CallbackSeesEveryPollWithMetadataIncludingTheLast) {
  ScriptedGetter getter({Running("operations/5", "compiling"), Running("operations/5"),
                         Done("operations/5", "finished")});
  Sleeps sleeps;
  std::vector<std::string> seen;
  Result<longrunning::Operation> op = WaitOperation(
      Context(), Running("operations/5", "queued"), getter,
      [&](const google::protobuf::Any& metadata) {
        seen.push_back(MessageOf(metadata));
        return Error();
      },
      sleeps.Timing(kWaitOperationInterval));
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_TRUE(op->done());
  EXPECT_TRUE(op->response().Is<vyra::os::services::dbd::v1::RunBuildResponse>());
  // Never for the operation passed in, not for the poll without metadata.
  EXPECT_EQ(seen, (std::vector<std::string>{"compiling", "finished"}));
  // Three polls, each after a pause of 1,000,000,000 ns, or 1 s. The poll without metadata skips
  // the callback but still counts here.
  EXPECT_EQ(sleeps.pauses, std::vector<nanoseconds>(3, nanoseconds(1000000000)));
  EXPECT_EQ(getter.names, std::vector<std::string>(3, "operations/5"));
}

TEST(WaitOperationTest, FailuresEndTheWait) {
  struct Case {
    const char* label;
    std::deque<Result<longrunning::Operation>> answers;
    bool failing_callback;
    std::string want;
    int want_callbacks;
  };
  // The first case fixes an order: the operation's error is checked before the callback runs, so
  // "step 3" is never delivered. In the last case the callback's error ends the wait with the
  // finished operation still unread in the script.
  const Case cases[] = {
      {"operation error before its metadata",
       {Failed("operations/2", "build failed", "step 3")},
       false,
       "build failed",
       0},
      {"unauthenticated poll",
       {Running("operations/2", "step 1"), Error::Status(StatusCode::kUnauthenticated, "x")},
       false,
       kConnectionResetText,
       1},
      {"other status", {Error::Status(StatusCode::kInternal, "boom")}, false, "boom", 0},
      {"failing callback on the first poll",
       {Running("operations/2", "step 1"), Done("operations/2")},
       true,
       "cannot decode metadata",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The getter takes a copy of the script, so consuming it leaves the constant table untouched.
    ScriptedGetter getter(c.answers);
    Sleeps sleeps;
    int callbacks = 0;
    Result<longrunning::Operation> op = WaitOperation(
        Context(), Running("operations/2"), getter,
        [&](const google::protobuf::Any&) {
          ++callbacks;
          // A default Error means no error and lets the wait go on.
          return c.failing_callback ? Error::Plain("cannot decode metadata") : Error();
        },
        sleeps.Timing(kWaitOperationInterval));
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().Text(), c.want);
    EXPECT_EQ(callbacks, c.want_callbacks);
  }
}

// Ctrl-C while a wait sleeps between polls, or while a poll is on the wire
// (the getter plays the cancelled call): both waits end at once, naming the
// operation, and never poll again. The real sleep is an hour long here.
TEST(WaitCancelTest, CancellingTheContextEndsEitherWaitAtOnce) {
  // The moment decides the expected polls: cancelled before or during the sleep, the wait must not
  // reach the getter, while the third case cancels from inside the first poll.
  enum class When { kBeforeTheWait, kDuringTheSleep, kDuringAPoll };
  struct Case {
    const char* label;
    When when;
    std::size_t want_polls;
  };
  const Case cases[] = {
      {"before the wait", When::kBeforeTheWait, 0},
      {"during the sleep", When::kDuringTheSleep, 0},
      {"during a poll", When::kDuringAPoll, 1},
  };
  class CancellingGetter : public OperationGetter {
   public:
    Result<longrunning::Operation> GetOperation(const Context& ctx,
                                                const longrunning::GetOperationRequest&) override {
      ++polls;
      ctx.Cancel();
      // This text must not surface: the test expects the wait's own message naming the operation,
      // with the cancelled mark kept.
      return Error::Plain("GetOperation call to platform:443: cancelled").MarkCancelled();
    }
    std::size_t polls = 0;
  };
  using Wait = std::function<Error(const Context&, OperationGetter&, const PollTiming&)>;
  // Adapters that give both waits one signature, so the same cases run against each, six
  // combinations in all.
  const std::pair<const char*, Wait> waits[] = {
      {"Helper::Wait",
       [](const Context& ctx, OperationGetter& getter, const PollTiming& timing) {
         testing::ScriptedConsole console;
         Helper helper = NewHelper(Running("operations/7"), console.console, timing);
         Error error = helper.Wait(ctx, {&getter, "Building", "Built!", true});
         EXPECT_EQ(console.Output().find("Built!"), std::string::npos);
         return error;
       }},
      {"WaitOperation",
       [](const Context& ctx, OperationGetter& getter, const PollTiming& timing) {
         return WaitOperation(ctx, Running("operations/7"), getter, nullptr, timing).error();
       }},
  };
  for (const auto& [wait_name, wait] : waits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wait_name) + ", " + c.label);
      Context ctx;
      // The hour-long sleep stays in force here, so a wait that missed an earlier cancellation
      // would hang rather than pass slowly.
      if (c.when == When::kBeforeTheWait) ctx.Cancel();
      CancellingGetter getter;
      // The poll comes at once; the sleep lasts an hour unless cancelled.
      PollTiming timing = RealPollTiming(std::chrono::hours(1));
      // A zero pause lets the wait reach the getter, which then does the cancelling.
      if (c.when == When::kDuringAPoll) timing = RealPollTiming(nanoseconds(0));
      std::thread interrupter;
      if (c.when == When::kDuringTheSleep) {
        // The thread captures its own copy of the context. Cancelling that copy has to end the
        // wait on the original, so copies must share their cancelled state.
        interrupter = std::thread([ctx] {
          // Gives the wait time to enter its sleep. Should it start later than that, the expected
          // error and poll count are still the same.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ctx.Cancel();
        });
      }
      const auto started = std::chrono::steady_clock::now();
      Error error = wait(ctx, getter, timing);
      // Measured before the join, so only the wait itself is timed.
      const auto took = std::chrono::steady_clock::now() - started;
      // Destroying a thread that is still joinable terminates the program. In the two cases
      // without an interrupter the thread is empty and joinable() is false.
      if (interrupter.joinable()) interrupter.join();
      EXPECT_EQ(error.Text(), "waiting for the operation operations/7: cancelled");
      EXPECT_TRUE(error.IsCancelled());
      EXPECT_EQ(getter.polls, c.want_polls);
      // Leaves ample room above the 100 ms delay while staying far below the hour that an
      // uninterrupted sleep would take.
      EXPECT_LT(took, std::chrono::seconds(2));
    }
  }
}

TEST(WaitOperationTest, NoCallbackIsFine) {
  // Both answers carry metadata, so each poll reaches the point where a callback would be called
  // and the null one has to be skipped.
  ScriptedGetter getter({Running("operations/4", "step"), Done("operations/4", "done")});
  Sleeps sleeps;
  Result<longrunning::Operation> op = WaitOperation(Context(), Running("operations/4"), getter,
                                                    nullptr, sleeps.Timing(kWaitOperationInterval));
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(getter.names.size(), 2u);
}

}  // namespace
}  // namespace vyra::platform
