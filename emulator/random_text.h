#ifndef VYRA_EMULATOR_RANDOM_TEXT_H_
#define VYRA_EMULATOR_RANDOM_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vyra::emulator {

inline constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kBase64UrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `length` characters drawn uniformly from `alphabet` (at most 256 of them) by
// the system's secure generator: client secrets, codes and tokens must not be
// guessable from the time of a start.
Result<std::string> RandomText(std::size_t length, std::string_view alphabet);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_RANDOM_TEXT_H_
