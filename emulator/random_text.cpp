#include "emulator/random_text.h"

#include <openssl/rand.h>

#include <vector>

namespace vyra::emulator {

Result<std::string> RandomText(std::size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return Errorf("unusable alphabet");
  // Bytes at or above the largest multiple of the alphabet size are skipped,
  // so every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string text;
  text.reserve(length);
  std::vector<unsigned char> bytes(length + 16);
  while (text.size() < length) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Errorf("the system's random generator failed");
    }
    for (unsigned char byte : bytes) {
      if (text.size() == length) break;
      if (byte < limit) text += alphabet[byte % alphabet.size()];
    }
  }
  return text;
}

}  // namespace vyra::emulator
