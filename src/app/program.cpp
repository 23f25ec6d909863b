/*
 * Turns a tree of commands into a working command line: it finds the command the words name,
 * parses its flags, checks its arguments and runs it, and it derives help text and shell
 * completions from the same tree. Execute drives a run and first installs the built-in commands,
 * whose handlers call back into RenderHelp, GenerateCompletion and CompletionCandidates. The
 * chosen command travels as a chain of pointers from the root down to it, so the tree's vectors
 * must not change while a chain is in use. Flag values are written through the pointers held in
 * the flag specs, while positional words are collected and passed to the command.
 */
#include "app/program.h"

#include <algorithm>
#include <memory>

#include <CLI/CLI.hpp>

#include "util/interrupt.h"

namespace vyra::app {
namespace {

// AddBuiltinCommands erases its earlier copies by these names, so the use text of each built-in
// command must begin with the matching word.
constexpr std::string_view kHelpName = "help";
constexpr std::string_view kCompletionName = "completion";
// The hidden command the completion scripts ask at TAB time.
constexpr std::string_view kCompleteName = "__complete";

// Joins the names from the root down, as in "vyra completion". RenderHelp cuts the last name off
// the end again, so the path must end with exactly that name.
std::string CommandPath(const std::vector<const Command*>& chain) {
  std::string path;
  for (const Command* command : chain) {
    if (!path.empty()) path += ' ';
    path += command->Name();
  }
  return path;
}

// Four spaces stand in for "-h, " when there is no short name, which keeps the long names in one
// column. The suffix follows the kind of target: "strings" for a list, "string" for a single text,
// nothing for a switch.
std::string FlagNames(const cmdutil::FlagSpec& flag) {
  std::string names =
      flag.short_name.empty() ? "    --" + flag.name : "-" + flag.short_name + ", --" + flag.name;
  if (flag.values != nullptr) return names + " strings";
  return flag.value != nullptr ? names + " string" : names;
}

// Needs two passes, because the widest name has to be known before the first row is padded. An
// empty list writes nothing.
void AppendFlagTable(const std::vector<cmdutil::FlagSpec>& flags, std::string& out) {
  std::size_t width = 0;
  for (const auto& flag : flags) width = std::max(width, FlagNames(flag).size());
  for (const auto& flag : flags) {
    out += fmt::format("  {:<{}}   {}\n", FlagNames(flag), width, flag.help);
  }
}

// The pointers lead into the command's own vector, so they last only until its sub-commands
// change.
std::vector<const Command*> VisibleChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.subcommands) {
    if (!child.hidden) children.push_back(&child);
  }
  return children;
}

// The line that ends every usage error.
std::string UsageHint(const std::vector<const Command*>& chain) {
  return fmt::format("Run '{} --help' for usage.", CommandPath(chain));
}

// Folds ASCII letters without consulting the locale; other bytes pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance, ignoring case.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row replaces the full table: after round i, row[j] is the distance between the first i
  // letters of a and the first j of b. Row zero counts pure insertions. For "gett" against "get"
  // the last row is 4, 3, 2, 1, so the distance is 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before it is overwritten, as it becomes the diagonal of the next
      // column.
      std::size_t above = row[j];
      std::size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// An empty prefix matches nothing here; otherwise an empty word would have every command
// suggested.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (prefix.empty() || prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// "unknown command", with the sub-commands the user may have meant: those
// within two edits of the word or starting with it. Commands hidden only from
// the help of this mode still run, so they are offered too ("gett" finds
// "get" before the first sign-in); the program's internal ones are not.
Error UnknownCommand(const std::vector<const Command*>& chain, const std::string& word) {
  std::string text = fmt::format("unknown command \"{}\" for \"{}\"", word, CommandPath(chain));
  std::vector<std::string> suggestions;
  for (const auto& child : chain.back()->subcommands) {
    const std::string name = child.Name();
    if (name.rfind("__", 0) == 0) continue;
    // The name must start with the word, not the other way round: "comp" is six edits from
    // "completion" but is still a prefix of it. Suggestions keep the order of the tree.
    if (EditDistance(word, name) <= 2 || StartsWithIgnoringCase(name, word)) {
      suggestions.push_back(name);
    }
  }
  if (!suggestions.empty()) {
    text += "\nDid you mean this?";
    for (const auto& suggestion : suggestions) text += "\n  " + suggestion;
  }
  return Error::Plain(std::move(text)).WithHint(UsageHint(chain));
}

std::string PluralArguments(int n) {
  return n == 1 ? "1 argument" : fmt::format("{} arguments", n);
}

// The order of the tests picks the wording. A command that takes no arguments treats a stray word
// as a mistyped sub-command, equal bounds read "exactly", and a negative max means no upper limit.
// With bounds 1 and 1 and two words the text says "requires exactly 1 argument, received 2".
Error CheckArgumentCount(const std::vector<const Command*>& chain,
                         const std::vector<std::string>& positional) {
  const Command& command = *chain.back();
  const int count = static_cast<int>(positional.size());
  const auto& rule = command.args;
  const std::string path = CommandPath(chain);
  if (rule.max == 0 && count > 0) return UnknownCommand(chain, positional.front());
  if (rule.min == rule.max && count != rule.min) {
    return Errorf("\"{}\" requires exactly {}, received {}", path, PluralArguments(rule.min),
                  count);
  }
  if (count < rule.min) {
    return Errorf("\"{}\" requires at least {}, received {}", path, PluralArguments(rule.min),
                  count);
  }
  if (rule.max >= 0 && count > rule.max) {
    return Errorf("\"{}\" accepts at most {}, received {}", path, PluralArguments(rule.max), count);
  }
  return {};
}

// The chosen command's path through the tree: leading words that name a
// sub-command of the command reached so far are taken off the argument list.
// Resolving this ourselves keeps a positional word that happens to be a
// command name elsewhere in the tree from being read as that command.
std::vector<const Command*> ResolveChain(const Command& root, std::vector<std::string>& args) {
  std::vector<const Command*> chain = {&root};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    // A flag is stepped over and left in place, so it may stand before a sub-command: "--help
    // completion bash" gives the chain root, completion and leaves "--help bash". A lone "-"
    // counts as a word, not a flag.
    if (word.size() > 1 && word.front() == '-') continue;
    const Command* next = nullptr;
    for (const auto& child : chain.back()->subcommands) {
      if (child.Name() == word) next = &child;
    }
    if (next == nullptr) break;
    chain.push_back(next);
    // Erasing moves the next word into position i, so the index steps back to meet the loop's
    // increment. At zero it wraps round and the increment brings it back to zero, which is well
    // defined for an unsigned type.
    args.erase(args.begin() + static_cast<long>(i));
    --i;
  }
  return chain;
}

// The parser stores straight into the variables the spec points to, so they must outlive the
// parse. A spec with neither a list nor a text target is taken as a switch and needs a valid
// target pointer.
void AddFlag(CLI::App& app, const cmdutil::FlagSpec& flag) {
  std::string names =
      flag.short_name.empty() ? "--" + flag.name : "-" + flag.short_name + ",--" + flag.name;
  if (flag.values != nullptr) {
    // One text each time the flag is given, so a flag never swallows the
    // positional argument after it.
    app.add_option(names, *flag.values, flag.help)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else if (flag.value != nullptr) {
    app.add_option(names, *flag.value, flag.help);
  } else {
    app.add_flag(names, *flag.target, flag.help);
  }
}

// One candidate a line, "word<TAB>description" where there is a description.
void AddCandidate(std::string& out, std::string_view current, std::string_view word,
                  std::string_view description) {
  // The match respects case. An empty current word lets every candidate through, and a word
  // shorter than current fails the comparison because substr stops at its end.
  if (word.substr(0, current.size()) != current) return;
  out += word;
  if (!description.empty()) {
    out += '\t';
    out += description;
  }
  out += '\n';
}

// Whether `word` is a flag of `command` or of the program that takes its text
// as the next word ("--version 1.2.3", not "--version=1.2.3").
bool TakesNextWord(const Program& program, const Command& command, std::string_view word) {
  // A word with "=" already carries its text, and a lone "-" is not a flag, so neither claims the
  // word that follows.
  if (word.size() < 2 || word.front() != '-' || word.find('=') != std::string_view::npos) {
    return false;
  }
  auto named = [word](const cmdutil::FlagSpec& flag) {
    return flag.TakesText() && (word == "--" + flag.name ||
                                (!flag.short_name.empty() && word == "-" + flag.short_name));
  };
  return std::any_of(command.flags.begin(), command.flags.end(), named) ||
         std::any_of(program.persistent_flags.begin(), program.persistent_flags.end(), named);
}

// Skips hidden commands, unlike ResolveChain, which still finds and runs them. Returns null when
// no visible child has the name.
const Command* VisibleChild(const Command& command, std::string_view name) {
  for (const auto& child : command.subcommands) {
    if (!child.hidden && child.Name() == name) return &child;
  }
  return nullptr;
}

// Doubled braces are fmt's escape for single ones in the script. The slice passes the words after
// the program name up to and including the one at the cursor, which CompletionCandidates expects
// last. IFS is a newline so that descriptions with spaces stay on one line, and everything from
// the tab on is then cut off.
std::string BashCompletion(const std::string& name) {
  return fmt::format(
      "# bash completion for {0}; load it with: source <({0} completion bash)\n"
      "# The words go to `{0} {1}`, which answers with one candidate a line.\n"
      "_{0}_complete() {{\n"
      "  local IFS=$'\\n' line\n"
      "  local -a lines\n"
      "  lines=($(\"${{COMP_WORDS[0]}}\" {1} \"${{COMP_WORDS[@]:1:COMP_CWORD}}\" 2>/dev/null))\n"
      "  COMPREPLY=()\n"
      "  for line in \"${{lines[@]}}\"; do COMPREPLY+=(\"${{line%%$'\\t'*}}\"); done\n"
      "}}\n"
      "complete -F _{0}_complete {0}\n",
      name, kCompleteName);
}

// Colons inside a candidate are escaped before the tab is turned into one, because _describe
// splits word from description at a colon; the reverse order would escape the separator too. The
// (@) flag keeps an empty last word, which tells the program that a new word is starting.
std::string ZshCompletion(const std::string& name) {
  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}; load it with: source <({0} completion zsh)\n"
      "# The words go to `{0} {1}`, which answers with one candidate a line.\n"
      "_{0}() {{\n"
      "  local -a lines candidates\n"
      "  local line\n"
      "  lines=(\"${{(@f)$(\"${{words[1]}}\" {1} \"${{(@)words[2,CURRENT]}}\" 2>/dev/null)}}\")\n"
      "  for line in \"${{lines[@]}}\"; do\n"
      "    [[ -n \"$line\" ]] && candidates+=(\"${{line//:/\\\\:}}\")\n"
      "  done\n"
      "  candidates=(\"${{(@)candidates//$'\\t'/:}}\")\n"
      "  _describe -t commands '{0}' candidates\n"
      "}}\n"
      "compdef _{0} {0}\n",
      name, kCompleteName);
}

// The word at the cursor is fetched separately and quoted, so it is passed even when empty. Fish
// reads the tab-separated description itself, so the lines need no rewriting.
std::string FishCompletion(const std::string& name) {
  return fmt::format(
      "# fish completion for {0}; load it with: {0} completion fish | source\n"
      "# The words go to `{0} {1}`, which answers with one candidate a line.\n"
      "function __{0}_complete\n"
      "    set -l words (commandline -opc)\n"
      "    set -l current (commandline -ct)\n"
      "    $words[1] {1} $words[2..-1] \"$current\" 2>/dev/null\n"
      "end\n"
      "complete -c {0} -f -a '(__{0}_complete)'\n",
      name, kCompleteName);
}

// Adds the help and completion commands, bound to this run's console; a
// program run again gets them anew.
void AddBuiltinCommands(Program& program, console::Console& console) {
  // The pushes below may reallocate this vector, so this has to run before any chain is resolved.
  // The handlers hold program and console by reference, and both must stay in place while the
  // commands can run.
  auto& children = program.root.subcommands;
  std::erase_if(children, [](const Command& child) {
    return child.Name() == kHelpName || child.Name() == kCompletionName ||
           child.Name() == kCompleteName;
  });
  Command completion;
  completion.use = "completion [bash|zsh|fish]";
  completion.short_help = "Generate the shell completion script for bash, zsh or fish";
  completion.long_help =
      "Prints a completion script for the given shell.\n\n"
      "bash:  source <(vyra completion bash)\n"
      "zsh:   source <(vyra completion zsh)\n"
      "fish:  vyra completion fish | source\n";
  // Execute checks this rule before running the command, which is why the handler can take
  // args.front() without looking.
  completion.args = cmdutil::ArgsRule::Exactly(1);
  completion.skip_hooks = true;
  completion.complete_args = [](const std::vector<std::string>&) {
    return std::vector<std::string>{"bash", "zsh", "fish"};
  };
  completion.run = [&program, &console](const Context&, const std::vector<std::string>& args) {
    auto script = GenerateCompletion(program, args.front());
    if (!script.ok()) return script.error();
    console.Write(*script);
    return Error();
  };

  Command help;
  help.use = "help [command]";
  help.short_help = "Help about any command";
  help.long_help = "Shows the help of any command: vyra help [path to command].";
  help.skip_hooks = true;
  // Walks one level per word, so "help completion" ends at the completion command and "help" alone
  // shows the root. Hidden commands can be explained too, since the flag is not tested here.
  help.run = [&program, &console](const Context&, const std::vector<std::string>& args) {
    std::vector<const Command*> chain = {&program.root};
    for (const auto& word : args) {
      const Command* next = nullptr;
      for (const auto& child : chain.back()->subcommands) {
        if (child.Name() == word) next = &child;
      }
      if (next == nullptr) {
        return Errorf("unknown help topic \"{}\"", word);
      }
      chain.push_back(next);
    }
    console.Write(RenderHelp(program, chain));
    return Error();
  };
  Command complete;
  complete.use = std::string(kCompleteName);
  complete.short_help = "Lists the completions of a command line (for the shell scripts)";
  complete.hidden = true;
  complete.skip_hooks = true;
  // Makes Execute hand over the words before the flag parser sees them; a half-typed "--ver" would
  // otherwise end in an unknown flag error instead of candidates.
  complete.raw_args = true;
  complete.run = [&program, &console](const Context&, const std::vector<std::string>& args) {
    console.Write(CompletionCandidates(program, args));
    return Error();
  };
  program.root.subcommands.push_back(std::move(completion));
  program.root.subcommands.push_back(std::move(help));
  program.root.subcommands.push_back(std::move(complete));
}

}  // namespace

// Describes the last command of the chain; the rest of the chain supplies the path and tells
// whether this is the root. Sections with nothing to show are left out, apart from the usage and
// flags sections.
std::string RenderHelp(const Program& program, const std::vector<const Command*>& chain) {
  const Command& command = *chain.back();
  const bool is_root = chain.size() == 1;
  const std::string path = CommandPath(chain);
  const auto children = VisibleChildren(command);
  std::string out;

  std::string description = command.long_help.empty() ? command.short_help : command.long_help;
  while (!description.empty() && description.back() == '\n') description.pop_back();
  if (!description.empty()) out += description + "\n\n";

  out += "Usage:\n";
  if (command.Runnable()) {
    // Splits the use text after the name and the path before it, so the parents can be put in
    // front. For "completion [bash|zsh|fish]" the parts are "vyra ", "completion" and "
    // [bash|zsh|fish]".
    std::string use_rest = command.use.substr(command.Name().size());
    std::string parent_path = path.substr(0, path.size() - command.Name().size());
    out += fmt::format("  {}{}{} [flags]\n", parent_path, command.Name(), use_rest);
  }
  if (!children.empty()) out += fmt::format("  {} [command]\n", path);
  // Keeps the usage section from being empty for a command that neither runs nor has visible
  // children.
  if (!command.Runnable() && children.empty()) out += fmt::format("  {} [flags]\n", path);

  if (!command.example.empty()) {
    std::string example = command.example;
    while (!example.empty() && example.back() == '\n') example.pop_back();
    out += "\nExamples:\n" + example + "\n";
  }
  if (!children.empty()) {
    std::size_t width = 0;
    for (const Command* child : children) width = std::max(width, child->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* child : children) {
      out += fmt::format("  {:<{}}   {}\n", child->Name(), width, child->short_help);
    }
  }
  std::string until_login;
  // Goes through the full list rather than children, which has already dropped the hidden
  // commands.
  for (const Command& child : command.subcommands) {
    if (!child.hidden_until_login) continue;
    until_login += (until_login.empty() ? "" : ", ") + child.Name();
  }
  if (!until_login.empty()) {
    out += fmt::format("\nAlso available, listed after \"{} login\": {}\n", program.root.Name(),
                       until_login);
  }

  // Works on a copy, so the added rows do not reach the command's real flags. Here help_flag
  // merely fills the target of the rows; Execute parses into variables of its own.
  std::vector<cmdutil::FlagSpec> local = command.flags;
  bool help_flag = false;
  local.push_back({"help", "h", "help for " + command.Name(), &help_flag});
  // The root lists the persistent flags first among its own, while other commands show them under
  // a separate heading.
  if (is_root) {
    local.insert(local.begin(), program.persistent_flags.begin(), program.persistent_flags.end());
    local.push_back({"version", "v", "version for " + command.Name(), &help_flag});
  }
  out += "\nFlags:\n";
  AppendFlagTable(local, out);
  if (!is_root && !program.persistent_flags.empty()) {
    out += "\nGlobal Flags:\n";
    AppendFlagTable(program.persistent_flags, out);
  }
  if (!children.empty()) {
    out += fmt::format("\nRun \"{} [command] --help\" for more about a command.\n", path);
  }
  return out;
}

// Replays the finished words to find the command and its positional words, then offers what may
// stand at the last word, which is still being typed. No words at all count as an empty word after
// the root.
std::string CompletionCandidates(const Program& program, const std::vector<std::string>& words) {
  const std::string current = words.empty() ? "" : words.back();
  std::vector<const Command*> chain = {&program.root};
  std::vector<std::string> positional;
  bool after_separator = false;
  // The word being typed is the text of the flag before it: nothing to offer.
  bool flag_text = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    flag_text = false;
    if (word == "--" && !after_separator) {
      after_separator = true;
      continue;
    }
    if (!after_separator && word.size() > 1 && word.front() == '-') {
      if (TakesNextWord(program, *chain.back(), word)) {
        // The flag's text is skipped only if it is a finished word. With a text flag "--x", the
        // words "--x", "a", "" step over "a" and complete a new word, while "--x", "" means the
        // text itself is being typed.
        if (i + 2 < words.size()) {
          ++i;
        } else {
          flag_text = true;
        }
      }
      continue;
    }
    // Once a positional word has appeared, later words are no longer looked up as commands, so an
    // argument that equals a command name stays an argument.
    const Command* next = positional.empty() ? VisibleChild(*chain.back(), word) : nullptr;
    if (next != nullptr) {
      chain.push_back(next);
    } else {
      positional.push_back(word);
    }
  }
  const Command& command = *chain.back();
  std::string out;
  if (flag_text) return out;

  // After "--" a leading dash no longer marks a flag, so such a word falls through to the command
  // and argument candidates.
  if (!after_separator && !current.empty() && current.front() == '-') {
    for (const auto& flag : command.flags) AddCandidate(out, current, "--" + flag.name, flag.help);
    for (const auto& flag : program.persistent_flags) {
      AddCandidate(out, current, "--" + flag.name, flag.help);
    }
    AddCandidate(out, current, "--help", "help for " + command.Name());
    if (chain.size() == 1) AddCandidate(out, current, "--version", "version for vyra");
    return out;
  }
  // "help" completes the path of the command to explain.
  if (command.Name() == kHelpName && chain.size() == 2) {
    // The words after "help" were collected as positional, since help has no sub-commands, and are
    // now followed from the root. A word that names no visible command leaves nothing to offer.
    const Command* topic = &program.root;
    for (const auto& word : positional) {
      topic = VisibleChild(*topic, word);
      if (topic == nullptr) return out;
    }
    for (const Command* child : VisibleChildren(*topic)) {
      AddCandidate(out, current, child->Name(), child->short_help);
    }
    return out;
  }
  if (positional.empty()) {
    for (const Command* child : VisibleChildren(command)) {
      AddCandidate(out, current, child->Name(), child->short_help);
    }
  }
  // A negative max means no limit. For completion, with max 1, the shells are offered while no
  // argument is there, and nothing once "bash" is a finished word.
  const bool takes_more =
      command.args.max < 0 || static_cast<int>(positional.size()) < command.args.max;
  if (command.complete_args && takes_more) {
    for (const auto& word : command.complete_args(positional)) AddCandidate(out, current, word, "");
  }
  return out;
}

// Shell names must match exactly. The root's name becomes part of the shell function names, so it
// has to be valid there.
Result<std::string> GenerateCompletion(const Program& program, std::string_view shell) {
  const std::string name = program.root.Name();
  if (shell == "bash") return BashCompletion(name);
  if (shell == "zsh") return ZshCompletion(name);
  if (shell == "fish") return FishCompletion(name);
  return Errorf("unsupported shell \"{}\": choose bash, zsh or fish", shell);
}

Error Execute(Program& program, const std::vector<std::string>& args, console::Console& console) {
  // Must come before ResolveChain, whose pointers would dangle if the root's sub-commands were
  // changed afterwards.
  AddBuiltinCommands(program, console);

  std::vector<std::string> words = args;
  const std::vector<const Command*> chain = ResolveChain(program.root, words);
  const bool is_root = chain.size() == 1;
  // Raw commands skip flag parsing, the argument check, the hooks and interrupt handling, and get
  // a fresh context.
  if (chain.back()->raw_args) return chain.back()->run(Context(), words);

  CLI::App app(chain.back()->short_help, chain.back()->Name());
  // Calling this without arguments removes the parser's built-in help flag, so that -h can be
  // registered below as a plain switch and answered by RenderHelp.
  app.set_help_flag();
  // Unknown flags then end up in remaining() instead of raising a parse error, and the loop
  // further down words the message.
  app.allow_extras();
  bool help_asked = false;
  bool version_flag = false;
  std::vector<std::string> positional;
  app.add_flag("-h,--help", help_asked, "help");
  if (is_root) app.add_flag("-v,--version", version_flag, "version");
  for (const auto& flag : program.persistent_flags) AddFlag(app, flag);
  for (const auto& flag : chain.back()->flags) AddFlag(app, flag);
  app.add_option("args", positional)->expected(0, -1);

  // The parser skips the first entry as the program name. The other entries point into words,
  // which must not change until parsing is done.
  std::vector<const char*> argv = {"vyra"};
  for (const auto& word : words) argv.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    return Errorf("{}", error.what()).WithHint(UsageHint(chain));
  }
  bool after_separator = false;
  // Only the first "--" is dropped; whatever follows it is positional even with a leading dash. A
  // lone "-" is also kept as an argument.
  for (const auto& word : app.remaining()) {
    if (word == "--" && !after_separator) {
      after_separator = true;
    } else if (!after_separator && word.size() > 1 && word.front() == '-') {
      return Errorf("unknown flag: {}", word).WithHint(UsageHint(chain));
    } else {
      positional.push_back(word);
    }
  }

  const Command& command = *chain.back();
  // Version and help are answered before the argument count is checked, so "completion --help"
  // works without naming a shell.
  if (version_flag) {
    console.Write(fmt::format("{} version {}\n", program.root.Name(), program.version));
    return {};
  }
  if (help_asked) {
    console.Write(RenderHelp(program, chain));
    return {};
  }
  if (!command.Runnable()) {
    if (!positional.empty()) return UnknownCommand(chain, positional.front());
    console.Write(RenderHelp(program, chain));
    return {};
  }
  if (Error error = CheckArgumentCount(chain, positional)) {
    // The unknown command error already carries the usage hint; the count errors get it here.
    return error.Hint().empty() ? error.WithHint(UsageHint(chain)) : error;
  }

  Context ctx;
  // Declared after ctx, so it is destroyed first and never outlives the context it was given.
  CancelOnInterrupt interrupt(ctx);
  console.SetInterruptWakeFd(interrupt.WakeFd());
  // Whatever the error of a run the user cancelled, the run was interrupted.
  auto ended = [&ctx](const Error& error) {
    return ctx.Cancelled() ? error.MarkCancelled() : error;
  };
  // Runs even for commands that skip the program's hooks, and before pre_run.
  if (command.before_hooks) command.before_hooks(positional);
  const bool hooks = !command.skip_hooks;
  if (hooks && program.hooks.pre_run) {
    // A failing pre_run ends the run before the command starts; likewise post_run is reached only
    // when the command returned no error.
    if (Error error = program.hooks.pre_run(command, positional, ctx)) return ended(error);
  }
  if (Error error = command.run(ctx, positional)) return ended(error);
  if (hooks && program.hooks.post_run) {
    return ended(program.hooks.post_run(command, positional, ctx));
  }
  return {};
}

}  // namespace vyra::app
