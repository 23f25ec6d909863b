#include "util/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vyra {

namespace {

// Reads `fd` to its end into `content`; more than `max_bytes` stops the read
// and gives false with errno 0, a read error false with errno set.
bool ReadToEnd(int fd, std::size_t max_bytes, std::string& content) {
  char buffer[16384];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > max_bytes) {
      errno = 0;
      return false;
    }
  }
}

}  // namespace

Result<std::string> ReadFileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("{}: {}", path, std::strerror(errno));
  std::string content;
  const bool read_all = ReadToEnd(fd, content.max_size(), content);
  const int saved = errno;
  close(fd);
  if (!read_all) return Errorf("{}: {}", path, std::strerror(saved));
  return content;
}

namespace {

std::string SizeText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return fmt::format("{} MB", bytes / (1024 * 1024));
  if (bytes % 1024 == 0) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

bool Inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

Result<FileToSend> ReadFileToSend(const std::string& root, const std::string& path,
                                  std::size_t max_bytes) {
  // Non-blocking, so a pipe standing in the file's place cannot hold the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileToSend{};
    if (errno == ELOOP) return Errorf("it is a symbolic link");
    return Errorf("{}", std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat status {};
  if (fstat(fd, &status) != 0) return Errorf("{}", std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return Errorf("it is not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return Errorf("it is larger than {}", SizeText(max_bytes));
  }
  // Where the opened file really is, whatever links its folders went
  // through.
  std::error_code error;
  const std::filesystem::path real =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) return Errorf("cannot tell where it lies: {}", error.message());
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, error);
  if (error || !Inside(real, real_root)) return Errorf("it lies outside the workspace {}", root);

  FileToSend file{true, {}};
  // A file that grows while it is read is held to the same limit.
  if (!ReadToEnd(fd, max_bytes, file.content)) {
    if (errno == 0) return Errorf("it is larger than {}", SizeText(max_bytes));
    return Errorf("{}", std::strerror(errno));
  }
  return file;
}

}  // namespace vyra
