#ifndef VYRA_UTIL_RANDOM_ID_H_
#define VYRA_UTIL_RANDOM_ID_H_

#include <cstdint>
#include <string>

namespace vyra {

// n characters drawn uniformly from a-z0-9 by a generator seeded with `seed`.
std::string RandomIdFromSeed(std::uint64_t seed, int n);

// n characters from a-z0-9, seeded with the current time in nanoseconds.
std::string GenerateRandomId(int n);

}  // namespace vyra

#endif  // VYRA_UTIL_RANDOM_ID_H_
