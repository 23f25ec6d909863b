/*
 * Checks UniqueFd's ownership rules against real pipe descriptors by asking the kernel which
 * numbers are still open. Each case notes the raw number first, because after a move, reset or
 * release the handle can no longer tell it.
 */
#include "util/sys/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace vyra::sys {
namespace {

// F_GETFD fails on a closed number. Success only says the number is in use, not by whom.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, OwnershipMovesAndTheDescriptorIsClosedExactlyOnce) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error().Text();
  const int read_end = pipe->read.Get();
  EXPECT_EQ(fcntl(read_end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(pipe->write.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  {
    UniqueFd moved_from = std::move(pipe->read);
    EXPECT_EQ(pipe->read.Get(), -1);
    UniqueFd owner;
    owner = std::move(moved_from);
    EXPECT_FALSE(moved_from);
    EXPECT_EQ(owner.Get(), read_end);
    owner.Reset();
    EXPECT_FALSE(IsOpen(read_end));
    // The number is free again; whatever takes it now must survive the
    // moved-from handles going away.
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open returns the lowest free number, which is the one just closed; without this match the
    // reuse check would prove nothing.
    ASSERT_EQ(reused, read_end);
    owner.Reset(reused);
  }
  EXPECT_FALSE(IsOpen(read_end));
}

TEST(UniqueFd, AssigningOverAnOwnerClosesWhatItHeld) {
  auto first = MakePipe();
  auto second = MakePipe();
  ASSERT_TRUE(first && second);
  const int replaced = first->read.Get();
  first->read = std::move(second->read);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_TRUE(IsOpen(first->read.Get()));
  first->read = std::move(first->read);  // NOLINT: moving onto itself keeps it
  EXPECT_TRUE(IsOpen(first->read.Get()));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverAndCloseReportsTheOutcome) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  int released = -1;
  {
    UniqueFd owner = std::move(pipe->read);
    released = owner.Release();
    EXPECT_EQ(owner.Get(), -1);
  }
  // The handle's scope has ended, so only Release giving up ownership can have kept this open;
  // closing it is now the test's job.
  EXPECT_TRUE(IsOpen(released));
  EXPECT_EQ(close(released), 0);
  EXPECT_EQ(pipe->write.Close(), 0);
  EXPECT_EQ(pipe->write.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace vyra::sys
