#ifndef VYRA_APP_PROGRAM_H_
#define VYRA_APP_PROGRAM_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdutil/command.h"
#include "console/console.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::app {

using cmdutil::Command;

// The root's hooks: one before every command (it may fill the context), one
// after every command that succeeded.
struct RootHooks {
  std::function<Error(const Command&, const std::vector<std::string>&, Context&)> pre_run;
  std::function<Error(const Command&, const std::vector<std::string>&, const Context&)> post_run;
};

// The whole command line interface: the tree, the flags valid on every
// command, the version and the hooks.
struct Program {
  Command root;
  std::vector<cmdutil::FlagSpec> persistent_flags;
  std::string version;
  RootHooks hooks;
};

// Parses the arguments (without the program name), then shows help or the
// version, or runs the chosen command between the hooks. Usage is never
// printed on an error; the caller prints the error.
Error Execute(Program& program, const std::vector<std::string>& args, console::Console& console);

// The help page of a command: the chain runs from the root to the command.
std::string RenderHelp(const Program& program, const std::vector<const Command*>& chain);

// A completion script for "bash", "zsh" or "fish". The script only forwards
// the words typed to the hidden command "__complete", so it never goes stale.
Result<std::string> GenerateCompletion(const Program& program, std::string_view shell);

// What "__complete" answers for `words` (the words after the program name,
// the last one being typed, maybe empty): one candidate a line, as
// "word<TAB>description" where there is a description. Commands hidden in
// this run are left out; resource arguments come from the command's own
// completer.
std::string CompletionCandidates(const Program& program, const std::vector<std::string>& words);

}  // namespace vyra::app

#endif  // VYRA_APP_PROGRAM_H_
