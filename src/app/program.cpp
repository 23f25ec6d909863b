#include "app/program.h"

#include <memory>

#include <CLI/CLI.hpp>

namespace vyra::app {
namespace {

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kCompletionName = "completion";

std::string CommandPath(const std::vector<const Command*>& chain) {
  std::string path;
  for (const Command* command : chain) {
    if (!path.empty()) path += ' ';
    path += command->Name();
  }
  return path;
}

std::string FlagNames(const cmdutil::FlagSpec& flag) {
  return flag.short_name.empty() ? "    --" + flag.name
                                 : "-" + flag.short_name + ", --" + flag.name;
}

void AppendFlagTable(const std::vector<cmdutil::FlagSpec>& flags, std::string& out) {
  std::size_t width = 0;
  for (const auto& flag : flags) width = std::max(width, FlagNames(flag).size());
  for (const auto& flag : flags) {
    out += fmt::format("  {:<{}}   {}\n", FlagNames(flag), width, flag.help);
  }
}

std::vector<const Command*> VisibleChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.subcommands) {
    if (!child.hidden) children.push_back(&child);
  }
  return children;
}

std::string PluralArguments(int n) {
  return n == 1 ? "1 argument" : fmt::format("{} arguments", n);
}

Error CheckArgumentCount(const std::vector<const Command*>& chain,
                         const std::vector<std::string>& positional) {
  const Command& command = *chain.back();
  const int count = static_cast<int>(positional.size());
  const auto& rule = command.args;
  const std::string path = CommandPath(chain);
  if (rule.max == 0 && count > 0) {
    return Errorf("unknown command \"{}\" for \"{}\"", positional.front(), path);
  }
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
    if (word.size() > 1 && word.front() == '-') continue;
    const Command* next = nullptr;
    for (const auto& child : chain.back()->subcommands) {
      if (child.Name() == word) next = &child;
    }
    if (next == nullptr) break;
    chain.push_back(next);
    args.erase(args.begin() + static_cast<long>(i));
    --i;
  }
  return chain;
}

void AddFlag(CLI::App& app, const cmdutil::FlagSpec& flag) {
  std::string names =
      flag.short_name.empty() ? "--" + flag.name : "-" + flag.short_name + ",--" + flag.name;
  app.add_flag(names, *flag.target, flag.help);
}

std::string BashCommands(const Command& command) {
  std::string words;
  for (const Command* child : VisibleChildren(command)) {
    if (!words.empty()) words += ' ';
    words += child->Name();
  }
  return words;
}

std::string BashFlags(const Program& program, const Command& command, bool is_root) {
  std::string words;
  for (const auto& flag : command.flags) words += "--" + flag.name + " ";
  for (const auto& flag : program.persistent_flags) words += "--" + flag.name + " ";
  words += "--help";
  if (is_root) words += " --version";
  return words;
}

void CollectPaths(const Command& command, const std::string& prefix,
                  std::vector<std::pair<std::string, const Command*>>& paths) {
  paths.emplace_back(prefix, &command);
  for (const Command* child : VisibleChildren(command)) {
    CollectPaths(*child, prefix.empty() ? child->Name() : prefix + " " + child->Name(), paths);
  }
}

std::string ShellQuote(std::string_view text);

// Every visible command with its words after the program name ("" for the root).
std::vector<std::pair<std::string, const Command*>> CommandPaths(const Command& root) {
  std::vector<std::pair<std::string, const Command*>> paths;
  CollectPaths(root, "", paths);
  return paths;
}

// A shell case pattern matching the words of any command below the root.
std::string PathAlternatives(const std::vector<std::pair<std::string, const Command*>>& paths) {
  std::string known;
  for (const auto& entry : paths) {
    if (entry.first.empty()) continue;
    if (!known.empty()) known += '|';
    known += ShellQuote(entry.first);
  }
  return known.empty() ? "''" : known;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string BashCompletion(const Program& program) {
  const std::string name = program.root.Name();
  const auto paths = CommandPaths(program.root);
  const std::string known = PathAlternatives(paths);
  std::string cases;
  for (const auto& [path, command] : paths) {
    cases += fmt::format("    {}) commands={}; flags={} ;;\n",
                         path.empty() ? "''" : ShellQuote(path), ShellQuote(BashCommands(*command)),
                         ShellQuote(BashFlags(program, *command, path.empty())));
  }
  return fmt::format(
      "# bash completion for {0}; load it with: source <({0} completion bash)\n"
      "_{0}_complete() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" word commands flags i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$word\" in -*) continue ;; esac\n"
      "    case \"${{path:+$path }}$word\" in\n"
      "      {1}) path=\"${{path:+$path }}$word\" ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$path\" in\n"
      "{2}"
      "    *) commands=''; flags='' ;;\n"
      "  esac\n"
      "  # Flags are offered once a dash is typed, commands otherwise.\n"
      "  case \"$cur\" in\n"
      "    -*) COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\")) ;;\n"
      "    *) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")) ;;\n"
      "  esac\n"
      "}}\n"
      "complete -o default -F _{0}_complete {0}\n",
      name, known, cases);
}

std::string ZshCompletion(const Program& program) {
  const std::string name = program.root.Name();
  const auto paths = CommandPaths(program.root);
  const std::string known = PathAlternatives(paths);
  std::string cases;
  for (const auto& [path, command] : paths) {
    std::string entries;
    for (const Command* child : VisibleChildren(*command)) {
      entries += " " + ShellQuote(child->Name() + ":" + child->short_help);
    }
    std::string flags;
    for (const auto& flag : command->flags) flags += " " + ShellQuote("--" + flag.name);
    for (const auto& flag : program.persistent_flags) flags += " " + ShellQuote("--" + flag.name);
    flags += " '--help'";
    if (path.empty()) flags += " '--version'";
    cases += fmt::format("    {}) commands=({}); flags=({}) ;;\n",
                         path.empty() ? "''" : ShellQuote(path), entries, flags);
  }
  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}; load it with: source <({0} completion zsh)\n"
      "_{0}() {{\n"
      "  local path_so_far=\"\" word i\n"
      "  local -a commands flags\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    word=\"${{words[i]}}\"\n"
      "    [[ \"$word\" == -* ]] && continue\n"
      "    case \"${{path_so_far:+$path_so_far }}$word\" in\n"
      "      {1}) path_so_far=\"${{path_so_far:+$path_so_far }}$word\" ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$path_so_far\" in\n"
      "{2}"
      "    *) commands=(); flags=() ;;\n"
      "  esac\n"
      "  if [[ \"${{words[CURRENT]}}\" == -* ]]; then\n"
      "    compadd -- \"${{flags[@]}}\"\n"
      "  else\n"
      "    _describe 'command' commands\n"
      "  fi\n"
      "}}\n"
      "compdef _{0} {0}\n",
      name, known, cases);
}

std::string FishCompletion(const Program& program) {
  const std::string name = program.root.Name();
  const auto paths = CommandPaths(program.root);
  std::string out = fmt::format(
      "# fish completion for {0}; load it with: {0} completion fish | source\n"
      "complete -c {0} -f\n",
      name);
  for (const auto& flag : program.persistent_flags) {
    out +=
        fmt::format("complete -c {} -l {}{} -d {}\n", name, flag.name,
                    flag.short_name.empty() ? "" : " -s " + flag.short_name, ShellQuote(flag.help));
  }
  out += fmt::format("complete -c {} -s h -l help -d 'Show help'\n", name);
  out += fmt::format(
      "complete -c {} -n '__fish_use_subcommand' -s v -l version -d 'Show the version'\n", name);
  for (const auto& [path, command] : paths) {
    // A command's children are offered once the words of its path were typed.
    std::string condition =
        path.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + command->Name();
    for (const Command* child : VisibleChildren(*command)) {
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", name, ShellQuote(condition),
                         ShellQuote(child->Name()), ShellQuote(child->short_help));
    }
    if (!path.empty()) {
      for (const auto& flag : command->flags) {
        out += fmt::format("complete -c {} -n {} -l {} -d {}\n", name, ShellQuote(condition),
                           flag.name, ShellQuote(flag.help));
      }
    }
  }
  return out;
}

// Adds the help and completion commands, bound to this run's console; a
// program run again gets them anew.
void AddBuiltinCommands(Program& program, console::Console& console) {
  auto& children = program.root.subcommands;
  std::erase_if(children, [](const Command& child) {
    return child.Name() == kHelpName || child.Name() == kCompletionName;
  });
  Command completion;
  completion.use = "completion [bash|zsh|fish]";
  completion.short_help = "Generate the shell completion script for bash, zsh or fish";
  completion.long_help =
      "Prints a completion script for the given shell.\n\n"
      "bash:  source <(vyra completion bash)\n"
      "zsh:   source <(vyra completion zsh)\n"
      "fish:  vyra completion fish | source\n";
  completion.args = cmdutil::ArgsRule::Exactly(1);
  completion.skip_hooks = true;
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
  program.root.subcommands.push_back(std::move(completion));
  program.root.subcommands.push_back(std::move(help));
}

}  // namespace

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
    std::string use_rest = command.use.substr(command.Name().size());
    std::string parent_path = path.substr(0, path.size() - command.Name().size());
    out += fmt::format("  {}{}{} [flags]\n", parent_path, command.Name(), use_rest);
  }
  if (!children.empty()) out += fmt::format("  {} [command]\n", path);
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

  std::vector<cmdutil::FlagSpec> local = command.flags;
  bool help_flag = false;
  local.push_back({"help", "h", "help for " + command.Name(), &help_flag});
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

Result<std::string> GenerateCompletion(const Program& program, std::string_view shell) {
  if (shell == "bash") return BashCompletion(program);
  if (shell == "zsh") return ZshCompletion(program);
  if (shell == "fish") return FishCompletion(program);
  return Errorf("unsupported shell \"{}\": choose bash, zsh or fish", shell);
}

Error Execute(Program& program, const std::vector<std::string>& args, console::Console& console) {
  AddBuiltinCommands(program, console);

  std::vector<std::string> words = args;
  const std::vector<const Command*> chain = ResolveChain(program.root, words);
  const bool is_root = chain.size() == 1;

  CLI::App app(chain.back()->short_help, chain.back()->Name());
  app.set_help_flag();
  app.allow_extras();
  bool help_asked = false;
  bool version_flag = false;
  std::vector<std::string> positional;
  app.add_flag("-h,--help", help_asked, "help");
  if (is_root) app.add_flag("-v,--version", version_flag, "version");
  for (const auto& flag : program.persistent_flags) AddFlag(app, flag);
  for (const auto& flag : chain.back()->flags) AddFlag(app, flag);
  app.add_option("args", positional)->expected(0, -1);

  std::vector<const char*> argv = {"vyra"};
  for (const auto& word : words) argv.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    return Errorf("{}", error.what());
  }
  bool after_separator = false;
  for (const auto& word : app.remaining()) {
    if (word == "--" && !after_separator) {
      after_separator = true;
    } else if (!after_separator && word.size() > 1 && word.front() == '-') {
      return Errorf("unknown flag: {}", word);
    } else {
      positional.push_back(word);
    }
  }

  const Command& command = *chain.back();
  if (version_flag) {
    console.Write(fmt::format("{} version {}\n", program.root.Name(), program.version));
    return {};
  }
  if (help_asked) {
    console.Write(RenderHelp(program, chain));
    return {};
  }
  if (!command.Runnable()) {
    if (!positional.empty()) {
      return Errorf("unknown command \"{}\" for \"{}\"", positional.front(), CommandPath(chain));
    }
    console.Write(RenderHelp(program, chain));
    return {};
  }
  if (Error error = CheckArgumentCount(chain, positional)) return error;

  Context ctx;
  const bool hooks = !command.skip_hooks;
  if (hooks && program.hooks.pre_run) {
    if (Error error = program.hooks.pre_run(command, positional, ctx)) return error;
  }
  if (Error error = command.run(ctx, positional)) return error;
  if (hooks && program.hooks.post_run) return program.hooks.post_run(command, positional, ctx);
  return {};
}

}  // namespace vyra::app
