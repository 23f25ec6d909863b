#ifndef VYRA_UTIL_SYS_FD_H_
#define VYRA_UTIL_SYS_FD_H_

#include <utility>

#include "util/error.h"

namespace vyra::sys {

// An open file descriptor with one owner: it is closed exactly once, when its
// owner goes or lets it go. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what it holds and takes `fd` instead.
  void Reset(int fd = -1);
  // Closes what it holds and reports close's own failure (0 or an errno),
  // for writers that must know their data reached the file.
  int Close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe, both close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe; the error reads "pipe: <reason>".
Result<Pipe> MakePipe();

}  // namespace vyra::sys

#endif  // VYRA_UTIL_SYS_FD_H_
