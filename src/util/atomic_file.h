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
// over the target. A symbolic link at `path` is followed, so the file it
// points to is the one replaced.
Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Creates `path` with `content` and `mode`, failing with an "exists" error when
// a file of that name is already there; the file appears whole or not at all.
Error CreateFileExclusively(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vyra

#endif  // VYRA_UTIL_ATOMIC_FILE_H_
