/*
 * Supplies environment lookups as callable values, so that code such as UserHomeDir works the same
 * on the process environment and on a fixed table.
 */
#include "util/environment.h"

#include <cstdlib>

namespace vyra {

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Environment FixedEnvironment(std::map<std::string, std::string, std::less<>> values) {
  // The lambda owns the table, so the returned Environment may outlive the caller's map.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

Result<std::string> UserHomeDir(const Environment& env) {
#ifdef _WIN32
  auto home = env("USERPROFILE");
  if (!home || home->empty()) return Errorf("%userprofile% is not defined");
#else
  auto home = env("HOME");
  if (!home || home->empty()) return Errorf("$HOME is not defined");
#endif
  return *home;
}

}  // namespace vyra
