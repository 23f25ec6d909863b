#ifndef VYRA_APP_ROOT_H_
#define VYRA_APP_ROOT_H_

#include <chrono>
#include <string>

#include "app/program.h"
#include "cmd/login/login.h"
#include "cmdutil/factory.h"

namespace vyra::app {

// Flags of the whole process, set by the flag parser.
struct ProcessFlags {
  bool debug = false;
  bool yes = false;
};

// The root command with its texts, global flags, hooks and sub-commands.
// `factory` and `flags` must outlive the program.
Program NewCmdRoot(cmdutil::Factory& factory, const std::string& version, ProcessFlags& flags);

// The gate every command passes before it runs: it remembers a named
// microservice, makes sure the user is signed in (refreshing or asking to
// sign in again) and has an SSH key in place, prepares the call context with
// the bearer token and switches on debug output when asked.
Error PreRunGate(cmdutil::Factory& factory, const ProcessFlags& flags, const Command& command,
                 const std::vector<std::string>& args, Context& ctx);

// Makes sure a key for the source repositories is in place: a first run or an
// expired key makes a new pair, shows how to register it and stops the
// command so the user can register it first.
Error SshKeysRequiredCheck(bool is_workstation, settings::Config& cfg, console::Console& console,
                           const login::GitOptions& options,
                           std::chrono::system_clock::time_point now);

}  // namespace vyra::app

#endif  // VYRA_APP_ROOT_H_
