/*
 * Raises real SIGINTs in its own process to check how CancelOnInterrupt changes a Context and the
 * signal's disposition. Cases that end the process run in the child EXPECT_EXIT makes, so the
 * runner survives; the first case runs in the runner itself and has to put SIGINT back.
 */
#include "util/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace vyra {
namespace {

TEST(CancelOnInterrupt, TheFirstInterruptCancelsTheCommandAndTheHandlerGoesWithTheScope) {
  // The test may have been started with SIGINT ignored, as background jobs are.
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  signal(SIGINT, SIG_DFL);
  Context ctx;
  {
    CancelOnInterrupt interrupt(ctx, std::chrono::seconds(60));
    raise(SIGINT);
    EXPECT_TRUE(ctx.Cancelled());
  }
  struct sigaction after {};
  // One call restores the saved disposition and reads what the scope left, so the runner gets its
  // own back even when the check fails.
  sigaction(SIGINT, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// The program must still end when the work in progress ignores the context.
TEST(CancelOnInterruptDeathTest, ASecondInterruptOrTheGraceEndsTheProgram) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_DFL);
        Context ctx;
        CancelOnInterrupt interrupt(ctx, std::chrono::seconds(60));
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // No second signal comes and the loop never looks at the context, so only the one-second grace
  // running out can end this child.
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_DFL);
        Context ctx;
        CancelOnInterrupt interrupt(ctx, std::chrono::seconds(1));
        raise(SIGINT);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(CancelOnInterruptDeathTest, AnIgnoredInterruptStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        Context ctx;
        CancelOnInterrupt interrupt(ctx);
        raise(SIGINT);
        _exit(ctx.Cancelled() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyra
