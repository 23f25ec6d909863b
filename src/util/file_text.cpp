#include "util/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vyra {

Result<std::string> ReadFileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("{}: {}", path, std::strerror(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close(fd);
      return Errorf("{}: {}", path, std::strerror(saved));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  return content;
}

}  // namespace vyra
