#ifndef VYRA_UTIL_ENVIRONMENT_H_
#define VYRA_UTIL_ENVIRONMENT_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra {

// Reads one environment variable; tests pass a fixed table instead of the
// process environment.
using Environment = std::function<std::optional<std::string>(std::string_view)>;

Environment ProcessEnvironment();
Environment FixedEnvironment(std::map<std::string, std::string, std::less<>> values);

// The user's home directory from HOME; an unset or empty HOME is an error.
Result<std::string> UserHomeDir(const Environment& env);

}  // namespace vyra

#endif  // VYRA_UTIL_ENVIRONMENT_H_
