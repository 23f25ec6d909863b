#ifndef VYRA_UTIL_FILE_TEXT_H_
#define VYRA_UTIL_FILE_TEXT_H_

#include <string>

#include "util/error.h"

namespace vyra {

// The whole content of the file at `path`, byte for byte. A file that cannot
// be opened or read gives an error "<path>: <reason>", for the caller to put
// in its own words.
Result<std::string> ReadFileText(const std::string& path);

}  // namespace vyra

#endif  // VYRA_UTIL_FILE_TEXT_H_
