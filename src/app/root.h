#ifndef VYRA_APP_ROOT_H_
#define VYRA_APP_ROOT_H_

#include <string>

#include "app/program.h"
#include "cmdutil/factory.h"

namespace vyra::app {

// Flags of the whole process, set by the flag parser.
struct ProcessFlags {
  bool debug = false;
};

// The root command with its texts, global flags, hooks and sub-commands.
// `factory` and `flags` must outlive the program.
Program NewCmdRoot(cmdutil::Factory& factory, const std::string& version, ProcessFlags& flags);

// The gate every command passes before it runs: it remembers a named
// microservice, prepares the call context with the bearer token and switches
// on debug output when asked.
Error PreRunGate(cmdutil::Factory& factory, const ProcessFlags& flags, const Command& command,
                 const std::vector<std::string>& args, Context& ctx);

}  // namespace vyra::app

#endif  // VYRA_APP_ROOT_H_
