#ifndef VYRA_CMD_STATUS_FACTS_H_
#define VYRA_CMD_STATUS_FACTS_H_

// The facts `vyra status` gathers, one per line: what was found and whether
// it is in order. Local facts read files and settings only; the probes reach
// the network, each within its own limit.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cmdutil/factory.h"
#include "util/context.h"

namespace vyra::status {

enum class Verdict { kOk, kWarn, kFail };

std::string_view VerdictName(Verdict verdict);

struct Fact {
  std::string key;    // the JSON member: "sign_in"
  std::string title;  // the line's label: "sign-in"
  Verdict verdict = Verdict::kOk;
  std::string text;  // the fact in words
  // On a failure: what fixes it, a command to run wherever one does.
  std::string hint;
  // The same fact in fields, for --json.
  nlohmann::json fields = nlohmann::json::object();
  // The JSON array the fact is an item of ("services"); empty: it is a
  // member of its own under `key`.
  std::string array;
};

// A hint that names the command that fixes what failed.
inline std::string RunHint(std::string_view command) { return fmt::format("Run `{}`", command); }

// What the local checks compare against.
struct LocalInputs {
  std::chrono::system_clock::time_point now;
  std::string program_path;
  std::string version;
};

Fact ProgramFact(const cmdutil::Factory& factory, const LocalInputs& in);
Fact SettingsFact(const cmdutil::Factory& factory);
Fact SignInFact(const cmdutil::Factory& factory, const LocalInputs& in);
Fact SshKeyFact(const cmdutil::Factory& factory, const LocalInputs& in);
Fact GitHostFact(const cmdutil::Factory& factory);
Fact ProxyFact(const cmdutil::Factory& factory);
Fact WorkspaceFact(const cmdutil::Factory& factory);

// The platform services, the sign-in service and the release bucket, all
// probed side by side, each within `wait`; in that order.
std::vector<Fact> NetworkFacts(const Context& ctx, const cmdutil::Factory& factory,
                               std::chrono::milliseconds wait);

// How the known-hosts file pins the git host.
struct HostPin {
  enum class State { kAbsent, kMatches, kDiffers };
  State state = State::kAbsent;
  int line = 0;  // the first line naming the host (1-based), 0 when none
};

// Reads known-hosts text for "[host]:port" entries, hashed ones included,
// as ssh matches them: any entry with `key_type` and `key` pins it; entries
// of the host with another key mean it differs.
HostPin FindHostPin(std::string_view known_hosts, std::string_view host_port,
                    std::string_view key_type, std::string_view key);

// "SHA256:<base64 without padding>" of the key in an authorized-keys line,
// as ssh-keygen -l prints it; empty when the line holds no key.
std::string KeyFingerprint(std::string_view public_key_line);

// A time in seconds since the epoch as "2026-12-17 09:30 UTC"; the number
// itself when it is beyond what the calendar functions take.
std::string UtcTime(std::int64_t seconds);

}  // namespace vyra::status

#endif  // VYRA_CMD_STATUS_FACTS_H_
