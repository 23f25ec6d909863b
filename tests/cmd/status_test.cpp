/*
 * Checks how a server's key is looked up in known_hosts text, how a public key line turns into a
 * fingerprint and how a count of seconds turns into a date. The lookup is table driven: each row's
 * text is searched for the same host, port, key type and key, and the resulting state and line
 * number are compared. The expected fingerprint is fixed text, so a change in the output format
 * fails here.
 */
#include <string>

#include <gtest/gtest.h>

#include "cmd/status/facts.h"

namespace vyra::status {
namespace {

// A key and its entry as ssh-keygen wrote them, hashed with `ssh-keygen -H`.
constexpr char kKey[] =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCFdwWtC74VOl2VTKRmUyoaHzOpyMgJ24oJUGOE9"
    "qbht1LYBlF7Rn4WQvOLpvNhdpeS0BSjVIQ3FRONvhEfyqL4=";
constexpr char kHashedName[] = "|1|5Zzn7HJqth5it78JHXC09hDcE4o=|e1MKw5D3SewkkmcP303o/J782JQ=";
constexpr char kOtherKey[] = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOTHER=";

TEST(FindHostPin, MatchesAsSshWould) {
  const std::string type = "ecdsa-sha2-nistp256";
  // Starts with a blank so that a row can put a host name, a hashed name or a list of names
  // straight in front of it.
  const std::string line = " " + type + " " + kKey;
  const std::string other = " " + type + " " + kOtherKey;
  struct Case {
    std::string name;
    std::string known_hosts;
    HostPin::State state;
    // Counted from 1; 0 goes with kAbsent, when no entry names the host.
    int line;
  };
  const Case cases[] = {
      {"plain entry", "[127.0.0.2]:2022" + line + "\n", HostPin::State::kMatches, 1},
      {"hashed entry", std::string(kHashedName) + line + "\n", HostPin::State::kMatches, 1},
      {"one of several names", "git.example,[127.0.0.2]:2022" + line, HostPin::State::kMatches, 1},
      {"another port is another host", "[127.0.0.2]:22" + line, HostPin::State::kAbsent, 0},
      {"a bare host is port 22", "127.0.0.2" + line, HostPin::State::kAbsent, 0},
      {"comment and marker lines",
       "# [127.0.0.2]:2022" + line + "\n@revoked [127.0.0.2]:2022" + line + "\n",
       HostPin::State::kAbsent, 0},
      {"another key", "x" + line + "\n[127.0.0.2]:2022" + other + "\n", HostPin::State::kDiffers,
       2},
      {"another key under the hashed name", std::string(kHashedName) + other,
       HostPin::State::kDiffers, 1},
      // ssh accepts the host when any of its entries holds the key.
      {"another key and the right one",
       "[127.0.0.2]:2022" + other + "\r\n[127.0.0.2]:2022" + line + "\r\n",
       HostPin::State::kMatches, 2},
      {"empty file", "", HostPin::State::kAbsent, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPin pin = FindHostPin(c.known_hosts, "[127.0.0.2]:2022", type, kKey);
    EXPECT_EQ(pin.state, c.state);
    EXPECT_EQ(pin.line, c.line);
  }
}

TEST(KeyFingerprint, IsWhatSshKeygenPrints) {
  EXPECT_EQ(KeyFingerprint(std::string("ecdsa-sha2-nistp256 ") + kKey + " root@vm\n"),
            "SHA256:0z/EtrVXDL/uqllBb7Ky7v8bcmr/EZtx82Be1xJRwjs");
  // Without a key field, or with one that holds a character outside base64 such as the asterisk,
  // the result is empty text.
  EXPECT_EQ(KeyFingerprint("ssh-rsa"), "");
  EXPECT_EQ(KeyFingerprint("ssh-rsa not*base64"), "");
}

TEST(UtcTime, FallsBackToTheSecondsBeyondTheCalendar) {
  EXPECT_EQ(UtcTime(4102444800), "2100-01-01 00:00 UTC");
  EXPECT_EQ(UtcTime(9000000000000000), "9000000000000000");
}

}  // namespace
}  // namespace vyra::status
