/*
 * Draws characters from a seeded 64-bit Mersenne Twister; GenerateRandomId only adds the clock as
 * the seed, so equal readings and lengths give equal text.
 */
#include "util/random_id.h"

#include <chrono>
#include <random>
#include <string_view>

namespace vyra {

std::string RandomIdFromSeed(std::uint64_t seed, int n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 generator(seed);
  // Both bounds are included: 36 characters need 0 to 35.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id;
  for (int i = 0; i < n; ++i) id += kAlphabet[pick(generator)];
  return id;
}

std::string GenerateRandomId(int n) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return RandomIdFromSeed(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
      n);
}

}  // namespace vyra
