#ifndef VYRA_UTIL_PENDING_FILE_H_
#define VYRA_UTIL_PENDING_FILE_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/interrupt.h"

namespace vyra {

// A file that is written and checked in full before it appears at its path,
// for downloads that may be cut off or turn out to be wrong. It is made
// unnamed (O_TMPFILE) in the target's folder, so a program ended at any
// moment, even by SIGKILL, leaves nothing behind; Commit names it and renames
// it over the target. Where the file system has no unnamed files it is
// written under a temporary name "<target>.tmp-<pid>-XXXXXX" instead. While a
// temporary name exists, SIGINT, SIGTERM and SIGHUP remove it before the
// program ends. Destroyed without Commit, it removes what it wrote.
class PendingFile {
 public:
  enum class Naming { kUnnamedWherePossible, kNamed };

  static Result<std::unique_ptr<PendingFile>> Create(const std::string& target, mode_t mode,
                                                     Naming naming = Naming::kUnnamedWherePossible);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Errors name the target: the temporary name means nothing to the user.
  Error Write(std::string_view bytes);
  // Open for reading and writing, for checks of what was written.
  int fd() const { return fd_; }
  // Flushes the file to disk and renames it over the target: a reader sees
  // the old file or the whole new one.
  Error Commit();

 private:
  PendingFile(std::string target, int fd, std::string temporary);

  std::string target_;
  int fd_ = -1;
  std::string temporary_;  // empty while the file is unnamed
  std::optional<RemoveOnSignal> guard_;
};

}  // namespace vyra

#endif  // VYRA_UTIL_PENDING_FILE_H_
