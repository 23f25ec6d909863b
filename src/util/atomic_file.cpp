#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

namespace vyra {
namespace {

Error SystemError(std::string_view operation, const std::string& path, int error_number) {
  return Errorf("{} {}: {}", operation, path, std::strerror(error_number));
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;  // the XXXXXX of mkstemp
constexpr time_t kStaleAfterSeconds = 60;

// A temporary file's name ends with "<pid>-XXXXXX", the writer's process id
// and six random characters; names of older versions carry only the six.
std::optional<pid_t> WriterOf(std::string_view rest) {
  if (rest.size() < kTemporaryRandomLength + 2) return std::nullopt;
  std::string_view digits = rest.substr(0, rest.size() - kTemporaryRandomLength - 1);
  if (rest[digits.size()] != '-' || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// A crash between naming a temporary file and renaming it leaves the file
// behind; the next write of the same target removes those whose writer has
// ended, and any older than a minute (a younger one of a live process may
// belong to a write still running).
void RemoveStaleTemporaries(const std::string& target) {
  const std::string directory = DirectoryOf(target);
  const std::string prefix = BaseName(target) + std::string(kTemporarySuffix);
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    std::optional<pid_t> writer = WriterOf(rest);
    if (!writer && rest.size() != kTemporaryRandomLength) continue;
    const std::string path = directory + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    bool ended = writer && *writer > 0 && kill(*writer, 0) != 0 && errno == ESRCH;
    if (ended || now - status.st_mtime > kStaleAfterSeconds) unlink(path.c_str());
  }
  closedir(listing);
}

std::string TemporaryPrefix(const std::string& target) {
  return target + std::string(kTemporarySuffix) + std::to_string(getpid()) + "-";
}

// The file a write of `path` lands in: `path` itself, or what a symbolic link
// there points to. Dotfile managers keep such links, also before their target
// exists: with kCreateTarget the target is then created where its folder is.
Result<std::string> WriteTarget(const std::string& path, DanglingLink dangling) {
  struct stat link_status {};
  if (lstat(path.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  if (dangling == DanglingLink::kReplace) return path;
  char pointed[PATH_MAX];
  ssize_t length = readlink(path.c_str(), pointed, sizeof(pointed) - 1);
  if (length < 0) return SystemError("readlink", path, errno);
  std::string target(pointed, static_cast<std::size_t>(length));
  if (target.empty() || target.front() != '/') target = DirectoryOf(path) + "/" + target;
  struct stat folder {};
  if (stat(DirectoryOf(target).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
    struct stat existing {};
    // A link to a link that leads nowhere is not followed further.
    if (lstat(target.c_str(), &existing) != 0) return target;
  }
  return Errorf("{} is a broken link to {}", path, target);
}

// False with errno set when a write fails.
bool WriteAll(int fd, std::string_view content) {
  for (std::size_t written = 0; written < content.size();) {
    ssize_t count = write(fd, content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Writes the content into an unnamed file in the target's folder and only
// then gives it a temporary name, so that a process killed while writing or
// flushing leaves nothing behind. Empty when the file system cannot hold
// unnamed files; an error once the content could not be written.
Result<std::optional<std::string>> WriteUnnamed(const std::string& target, std::string_view content,
                                                mode_t mode) {
  int fd = open(DirectoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::optional<std::string>();
  auto fail = [&](std::string_view operation) -> Error {
    int saved = errno;
    close(fd);
    return SystemError(operation, target, saved);
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  if (!WriteAll(fd, content)) return fail("write");
  if (fsync(fd) != 0) return fail("sync");
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryPrefix(target);
    for (std::size_t i = 0; i < kTemporaryRandomLength; ++i) {
      name += kLetters[random() % kLetters.size()];
    }
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      close(fd);
      return std::optional<std::string>(name);
    }
    if (errno != EEXIST) break;
  }
  // Without /proc the file cannot be named; the caller writes a named one.
  close(fd);
  return std::optional<std::string>();
}

// Writes the content into a fresh temporary file beside `target` and returns
// its name; the caller moves it into place.
Result<std::string> WriteTemporary(const std::string& target, std::string_view content,
                                   mode_t mode) {
  RemoveStaleTemporaries(target);
  auto unnamed = WriteUnnamed(target, content, mode);
  if (!unnamed) return unnamed.error();
  if (*unnamed) return **unnamed;
  std::string pattern = TemporaryPrefix(target) + "XXXXXX";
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
  if (!WriteAll(fd, content)) return fail("write");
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

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                          DanglingLink dangling) {
  auto resolved = WriteTarget(path, dangling);
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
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

Error CreateFileExclusively(const std::string& path, std::string_view content, mode_t mode,
                            DanglingLink dangling) {
  auto resolved = WriteTarget(path, dangling);
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
  auto temporary = WriteTemporary(target, content, mode);
  if (!temporary.ok()) return temporary.error();
  // link() refuses an existing name, which makes the creation exclusive.
  int rc = link(temporary->c_str(), target.c_str());
  int saved = errno;
  unlink(temporary->c_str());
  if (rc != 0) return SystemError("open", path, saved);
  SyncDirectory(DirectoryOf(target));
  return {};
}

}  // namespace vyra
