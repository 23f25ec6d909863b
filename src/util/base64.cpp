/*
 * Converts between bytes and base64 text in both the standard and the URL alphabet. Encode and
 * Decode share one scheme: input bits are shifted into a buffer, and output is taken from its top
 * as soon as enough bits are pending. The public functions choose the alphabet and settle the
 * padding, so Decode never sees a valid trailing '='.
 */
#include "util/base64.h"

#include <algorithm>
#include <array>

namespace vyra {
namespace {

// The value of one digit, whose last two digits are `digit62` and `digit63`.
int DecodeChar(char c, char digit62, char digit63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == digit62) return 62;
  if (c == digit63) return 63;
  return -1;
}

// Decodes unpadded base64 text with the given last two digits.
Result<std::string> Decode(std::string_view text, char digit62, char digit63) {
  // One digit beyond whole groups of four carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Errorf("illegal base64 data at input byte {}", text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = DecodeChar(text[i], digit62, digit63);
    if (value < 0) return Errorf("illegal base64 data at input byte {}", i);
    buffer = (buffer << 6U) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "TQ" the values 19 and 16 give 19 * 64 + 16 = 1232 with 12 bits pending; shifting by 4
      // leaves 77, the letter 'M'.
      out += static_cast<char>((buffer >> static_cast<unsigned>(bits)) & 0xFFU);
    }
  }
  return out;
}

}  // namespace

namespace {

// Base64 with the given 64 digits, padded with '=' to whole groups when asked.
std::string Encode(std::string_view bytes, std::string_view digits, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8U) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += digits[(buffer >> static_cast<unsigned>(bits)) & 0x3FU];
    }
  }
  // The last bits are filled up with zeros on the right: 'M' (77) gives 'T' from its top six bits,
  // then its low two bits become 16, 'Q', and padding makes "TQ==".
  if (bits > 0) out += digits[(buffer << static_cast<unsigned>(6 - bits)) & 0x3FU];
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace

std::string EncodeBase64Url(std::string_view bytes) {
  return Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string EncodeBase64(std::string_view bytes) {
  return Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

Result<std::string> DecodeBase64Url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return Decode(text, '-', '_');
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return Errorf("base64 text of {} bytes", text.size());
  // For text of '=' alone the search returns npos, and the unsigned arithmetic wraps round to the
  // full size, so "====" counts 4 and is refused.
  const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  if (padding > 2) return Errorf("base64 text with {} padding characters", padding);
  return Decode(text.substr(0, text.size() - padding), '+', '/');
}

}  // namespace vyra
