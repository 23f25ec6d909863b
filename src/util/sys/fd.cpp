#include "util/sys/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vyra::sys {

void UniqueFd::Reset(int fd) {
  // Linux frees the descriptor even when close fails, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int failed = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  return failed;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace vyra::sys
