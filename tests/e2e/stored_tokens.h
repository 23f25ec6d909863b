#ifndef VYRA_TESTS_E2E_STORED_TOKENS_H_
#define VYRA_TESTS_E2E_STORED_TOKENS_H_

#include <string>

#include "auth/jwt.h"

namespace vyra::testing {

// The settings file's value under `key` ("  id_token: "), or empty.
inline std::string SettingValue(const std::string& settings, const std::string& key) {
  auto at = settings.find(key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return settings.substr(at, settings.find('\n', at) - at);
}

// One claim of an identity token as text (JSON for what is not a string),
// or empty.
inline std::string Claim(const std::string& token, const std::string& name) {
  auto claims = DecodeJwtClaims(token);
  if (!claims || !claims->contains(name)) return "";
  const auto& value = (*claims)[name];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_STORED_TOKENS_H_
