#include "util/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace vyra {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

bool OnlyAlphabet(const std::string& id) {
  return id.find_first_not_of(kAlphabet) == std::string::npos;
}

TEST(RandomIdTest, GeneratedIdHasLengthAndAlphabet) {
  for (int n : {0, 1, 7, 32}) {
    const std::string id = GenerateRandomId(n);
    EXPECT_EQ(id.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(OnlyAlphabet(id)) << id;
  }
}

TEST(RandomIdTest, SeedDecidesTheId) {
  EXPECT_EQ(RandomIdFromSeed(42, 7), RandomIdFromSeed(42, 7));
  // Different seeds give different ids; with 36^12 ids a clash among a few
  // seeds would point at the seed being ignored.
  std::set<std::string> ids;
  for (std::uint64_t seed : {0ULL, 1ULL, 2ULL, 42ULL, 1ULL << 40U, ~0ULL}) {
    ids.insert(RandomIdFromSeed(seed, 12));
  }
  EXPECT_EQ(ids.size(), 6U);
}

TEST(RandomIdTest, EveryCharacterOfTheAlphabetCanAppear) {
  const std::string id = RandomIdFromSeed(7, 5000);
  ASSERT_TRUE(OnlyAlphabet(id));
  for (char c : kAlphabet) EXPECT_NE(id.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace vyra
