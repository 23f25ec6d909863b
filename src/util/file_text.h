#ifndef VYRA_UTIL_FILE_TEXT_H_
#define VYRA_UTIL_FILE_TEXT_H_

#include <cstddef>
#include <string>

#include "util/error.h"

namespace vyra {

// The whole content of the file at `path`, byte for byte. A file that cannot
// be opened or read gives an error "<path>: <reason>", for the caller to put
// in its own words.
Result<std::string> ReadFileText(const std::string& path);

// The largest file a repository holds that is read to be sent on.
inline constexpr std::size_t kMaxFileToSendBytes = 1024 * 1024;

// A file a repository holds, read to be sent to a peer (variable files,
// existing code). `found` is false when nothing is at the path.
struct FileToSend {
  bool found = false;
  std::string content;
};

// Reads `path` to send it on, trusting nothing a clone brought: the file is
// opened without following a link, must be a regular file that really lies
// inside `root`, and at most `max_bytes` long. Nothing at the path is no
// error; any other refusal is an error that says why in a few words ("it is
// a symbolic link"), for the caller's one-line warning.
Result<FileToSend> ReadFileToSend(const std::string& root, const std::string& path,
                                  std::size_t max_bytes = kMaxFileToSendBytes);

}  // namespace vyra

#endif  // VYRA_UTIL_FILE_TEXT_H_
