#ifndef VYRA_UTIL_ATOMIC_FILE_H_
#define VYRA_UTIL_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra {

// Replaces `path` with `content` so that a reader, or a crash at any moment,
// sees either the old file or the whole new one: the text goes to a temporary
// file in the same folder, is flushed to disk, gets `mode`, and is renamed
// over the target. The temporary file is written unnamed where the file
// system allows and named only just before the rename, so a process killed
// while writing leaves nothing behind; the temporary files that a crash still
// left are removed by the next write once their writer has ended (or once
// older than a minute). A symbolic link at `path` to an existing file is
// followed, so the file it points to is the one replaced.
//
// A link that points nowhere yet is replaced by the file, unless the caller
// owns such links (the user's settings file behind a dotfile manager's link):
// then its target is created where its folder exists, and a link into a
// missing folder is an error naming both.
enum class DanglingLink { kReplace, kCreateTarget };

// The folder part of `path`: "." when it has none, "/" for a top-level name.
std::string DirectoryOf(const std::string& path);

Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                          DanglingLink dangling = DanglingLink::kReplace);

// Creates `path` with `content` and `mode`, failing with an "exists" error when
// a file of that name is already there; the file appears whole or not at all.
Error CreateFileExclusively(const std::string& path, std::string_view content, mode_t mode,
                            DanglingLink dangling = DanglingLink::kReplace);

}  // namespace vyra

#endif  // VYRA_UTIL_ATOMIC_FILE_H_
