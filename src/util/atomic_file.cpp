#include "util/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vyra {
namespace {

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error SystemError(std::string_view operation, const std::string& path, int error_number) {
  return Errorf("{} {}: {}", operation, path, std::strerror(error_number));
}

// Writes the content into a fresh temporary file beside `target` and returns
// its name; the caller moves it into place.
Result<std::string> WriteTemporary(const std::string& target, std::string_view content,
                                   mode_t mode) {
  std::string pattern = target + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  // The temporary name means nothing to the user; the file they know does.
  if (fd < 0) return SystemError("write", target, errno);
  std::string temporary(name.data());

  auto fail = [&](std::string_view operation) -> Error {
    int saved = errno;
    close(fd);
    unlink(temporary.c_str());
    return SystemError(operation, target, saved);
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  for (std::size_t written = 0; written < content.size();) {
    ssize_t count = write(fd, content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(count);
  }
  if (fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    return SystemError("close", target, saved);
  }
  return temporary;
}

void SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string target = path;
  struct stat link_status {};
  if (lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  auto temporary = WriteTemporary(target, content, mode);
  if (!temporary.ok()) return temporary.error();
  if (rename(temporary->c_str(), target.c_str()) != 0) {
    int saved = errno;
    unlink(temporary->c_str());
    return SystemError("rename", target, saved);
  }
  SyncDirectory(DirectoryOf(target));
  return {};
}

Error CreateFileExclusively(const std::string& path, std::string_view content, mode_t mode) {
  auto temporary = WriteTemporary(path, content, mode);
  if (!temporary.ok()) return temporary.error();
  // link() refuses an existing name, which makes the creation exclusive.
  int rc = link(temporary->c_str(), path.c_str());
  int saved = errno;
  unlink(temporary->c_str());
  if (rc != 0) return SystemError("open", path, saved);
  SyncDirectory(DirectoryOf(path));
  return {};
}

}  // namespace vyra
