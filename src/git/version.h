#ifndef VYRA_GIT_VERSION_H_
#define VYRA_GIT_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra::git {

// Which part of a release version to raise: "minor" or "patch".
using VersionType = std::string;

// A release version major.minor.patch.
struct ValidVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // Raises the version in place; an unknown type leaves it unchanged.
  Error Bump(std::string_view type);
  std::string String() const;
};

// Checks the release pattern, then reads the three dot-separated numbers; a
// "v" prefix or a suffix passes the pattern but not the number reading.
Result<ValidVersion> ValidateVersion(std::string_view version);

// "minor" for exactly "minor", "patch" for anything else.
VersionType ParseVersionArgs(std::string_view release_type);

}  // namespace vyra::git

#endif  // VYRA_GIT_VERSION_H_
