#ifndef VYRA_CMDUTIL_COMMAND_H_
#define VYRA_CMDUTIL_COMMAND_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace vyra::cmdutil {

// A flag of one command, bound to a field of its options record: a switch
// (`target`), with `value` a flag that takes a text, or with `values` one
// that may be given several times, each text kept in order.
struct FlagSpec {
  std::string name;        // long name without dashes: "no-launch-browser"
  std::string short_name;  // one letter without the dash, or empty
  std::string help;
  bool* target = nullptr;
  std::string* value = nullptr;
  std::vector<std::string>* values = nullptr;

  bool TakesText() const { return value != nullptr || values != nullptr; }
};

// How many positional arguments a command takes; max < 0 means no limit.
struct ArgsRule {
  int min = 0;
  int max = -1;

  static ArgsRule Any() { return {0, -1}; }
  static ArgsRule None() { return {0, 0}; }
  static ArgsRule Exactly(int n) { return {n, n}; }
  static ArgsRule AtMost(int n) { return {0, n}; }
};

using RunFunction = std::function<Error(const Context&, const std::vector<std::string>&)>;

// One node of the command tree: its texts, arguments, flags, body and
// children. A node without a body shows its help.
struct Command {
  std::string use;  // "clear [<organisation>|<product>]": name first
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;
  // Hidden only because nobody is signed in (Lite mode): it still runs, and
  // the help of its parent says it is listed after a sign-in.
  bool hidden_until_login = false;
  // Help and completion run without the root's hooks.
  bool skip_hooks = false;
  ArgsRule args = ArgsRule::Any();
  std::vector<FlagSpec> flags;
  RunFunction run;
  // Runs before the root's hooks, given the positional arguments: notes on
  // the command line itself (a flag that does nothing) come ahead of any
  // sign-in or key work, and whatever that work then asks or says.
  std::function<void(const std::vector<std::string>& args)> before_hooks;
  // The words that may follow as the next positional argument (`args` are
  // the positional words already given), for shell completion; it must not
  // reach the network. Empty: nothing is offered.
  std::function<std::vector<std::string>(const std::vector<std::string>& args)> complete_args;
  // The body takes every word after the command as it is, flags included.
  bool raw_args = false;
  // The positional arguments are no resource paths (an operation's name): the
  // gate neither parses them nor keeps a microservice from them.
  bool plain_args = false;
  std::vector<Command> subcommands;

  std::string Name() const {
    auto blank = use.find(' ');
    return use.substr(0, blank);
  }
  bool Runnable() const { return static_cast<bool>(run); }
};

}  // namespace vyra::cmdutil

#endif  // VYRA_CMDUTIL_COMMAND_H_
