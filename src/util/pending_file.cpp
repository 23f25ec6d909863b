/*
 * Builds a file's new content next to its target and puts it in place with one rename. Create
 * opens a nameless file in the target's folder or one with a random temporary name, Write adds to
 * it, and Commit syncs it, names it if it is nameless, and renames it over the target. An empty
 * temporary_ means there is no name to remove, which is what the destructor goes by.
 */
#include "util/pending_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "util/atomic_file.h"

namespace vyra {
namespace {

// The process id keeps two running programs from picking the same name: process 42 writing /a/b
// uses /a/b.tmp-42- plus six characters.
std::string TemporaryPrefix(const std::string& target) {
  return target + ".tmp-" + std::to_string(getpid()) + "-";
}

Error SystemError(std::string_view operation, const std::string& path, int error_number) {
  return Errorf("{} {}: {}", operation, path, std::strerror(error_number));
}

}  // namespace

PendingFile::PendingFile(std::string target, int fd, std::string temporary)
    : target_(std::move(target)), fd_(fd), temporary_(std::move(temporary)) {
  if (!temporary_.empty()) guard_.emplace(temporary_);
}

Result<std::unique_ptr<PendingFile>> PendingFile::Create(const std::string& target, mode_t mode,
                                                         Naming naming) {
  // An unnamed file is named through /proc; without it, it could never be.
  if (naming == Naming::kUnnamedWherePossible && access("/proc/self/fd", X_OK) == 0) {
    // O_TMPFILE takes the folder, which puts the file on the same file system as the target; a
    // link or a rename cannot cross to another one.
    int fd = open(DirectoryOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have narrowed the mode given to open, so the exact mode is set again.
      if (fchmod(fd, mode) != 0) {
        int saved = errno;
        close(fd);
        return SystemError("chmod", target, saved);
      }
      return std::unique_ptr<PendingFile>(new PendingFile(target, fd, ""));
    }
    // Other errors (a missing folder, no permission) are the named file's too.
  }
  std::string pattern = TemporaryPrefix(target) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("open", target, errno);
  // Guarded from here on: the constructor registers the name with the
  // signal handlers before any byte is written.
  auto file = std::unique_ptr<PendingFile>(new PendingFile(target, fd, name.data()));
  // mkostemp creates with mode 0600. If this fails, returning destroys `file`, which closes and
  // unlinks it.
  if (fchmod(fd, mode) != 0) return SystemError("chmod", target, errno);
  return file;
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  // Members are destroyed after this body, so guard_ still covers the name while it is removed.
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

Error PendingFile::Write(std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", target_, errno);
    }
    // A write may take fewer bytes than offered: when 4 of 10 are taken, the next pass offers the
    // other 6.
    done += static_cast<std::size_t>(written);
  }
  return {};
}

Error PendingFile::Commit() {
  // Synced before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (fsync(fd_) != 0) return SystemError("sync", target_, errno);
  if (temporary_.empty()) {
    // The name exists only from here to the rename, guarded like a named
    // file's.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // Starting at EEXIST lets the loop begin; a name already taken is tried again with new
    // letters, and another error ends it.
    int error_number = EEXIST;
    for (int attempt = 0; attempt < 100 && error_number == EEXIST; ++attempt) {
      std::string name = TemporaryPrefix(target_);
      for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
      // RemoveOnSignal holds one path at a time, so the last try's name is let go before the next
      // is registered, and that happens before linkat creates it.
      guard_.reset();
      guard_.emplace(name);
      // AT_SYMLINK_FOLLOW links the open file itself, not the /proc entry that points to it.
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = name;
        error_number = 0;
      } else {
        error_number = errno;
      }
    }
    if (temporary_.empty()) {
      guard_.reset();
      return SystemError("link", target_, error_number);
    }
  }
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return SystemError("rename", target_, errno);
  }
  temporary_.clear();
  guard_.reset();
  int saved = close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  // Syncing the folder makes the rename itself last through a power loss. A failure is not
  // reported, as the target is already in place.
  int folder = open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  if (saved != 0) return SystemError("close", target_, saved);
  return {};
}

}  // namespace vyra
