/*
 * Runs whole command lines through Execute on a small hand-built command tree and checks what was
 * called, returned and printed. The hooks and command bodies append to one shared log, so a single
 * string shows which of them ran, in what order and with which arguments. Flags are written
 * through pointers into the fixture, which lets the bodies and the tests read them after parsing.
 * Errors to be returned by the gate or by a command are set in the fixture before the run. The
 * remaining tests compare help pages, suggestions and completion output with exact text.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"

namespace vyra::app {
namespace {

// A small tree with the shapes the real one has: a command with exactly one
// argument, a runnable command with a sub-command, and a group without a body.
class ProgramTest : public ::testing::Test {
 protected:
  // The lambdas capture this and the flags point at members, so the program is valid only as long
  // as the fixture lives. Subcommands are held by value: a command must be complete before it is
  // copied into its parent, which is why git goes into login before login goes into the root.
  ProgramTest() {
    program_.version = "1.2.3";
    program_.root.use = "tool";
    program_.root.short_help = "A tool";
    program_.root.long_help = "A tool that does things.\n";
    program_.persistent_flags = {{"debug", "", "Debug output.", &debug_},
                                 {"lite", "l", "Lite mode.", &lite_}};
    program_.hooks.pre_run = [this](const Command& command, const std::vector<std::string>& args,
                                    Context& ctx) {
      // Reading lite_ here proves that flags are parsed before the hook runs. For "-l get acme"
      // the entry is "pre:get:acme:lite;".
      log_ += "pre:" + command.Name() + Joined(args) + (lite_ ? ":lite" : "") + ";";
      // This entry is what makes the body of get log ":bearer", which shows that the hook and the
      // command see the same context.
      ctx.metadata.emplace_back("authorization", "Bearer t");
      return pre_error_;
    };
    program_.hooks.post_run = [this](const Command& command, const std::vector<std::string>&,
                                     const Context&) {
      log_ += "post:" + command.Name() + ";";
      return Error();
    };

    Command get;
    // The command's name is the first word only; the rest is usage text. The log therefore says
    // "get", not the whole string.
    get.use = "get [<organisation>|<product>]";
    get.short_help = "Gets things";
    get.args = cmdutil::ArgsRule::Exactly(1);
    get.complete_args = [](const std::vector<std::string>&) {
      return std::vector<std::string>{"acme", "acme.pr", "other"};
    };
    // The on/off target stays null and the list is bound instead, so every use of the flag adds
    // one text to only_.
    get.flags = {{"only", "o", "Only these.", nullptr, nullptr, &only_}};
    get.run = [this](const Context& ctx, const std::vector<std::string>& args) {
      log_ += "run:get" + Joined(args) + (ctx.metadata.empty() ? "" : ":bearer") + ";";
      if (!only_.empty()) log_ += "only" + Joined(only_) + ";";
      // Cancelling before the return gives Execute both a cancelled context and whatever
      // run_error_ holds, the combination the Ctrl-C test needs.
      if (interrupt_) ctx.Cancel();
      return run_error_;
    };
    Command login;
    login.use = "login";
    login.short_help = "Signs in";
    // This rule reports a surplus word as an unknown command, while Exactly reports how many
    // arguments were received.
    login.args = cmdutil::ArgsRule::None();
    login.flags = {{"no-launch-browser", "", "Do not open a browser.", &no_browser_}};
    login.run = [this](const Context&, const std::vector<std::string>&) {
      log_ += std::string("run:login") + (no_browser_ ? ":no-browser" : "") + ";";
      return Error();
    };
    Command git;
    git.use = "git";
    git.short_help = "Makes a key";
    git.args = cmdutil::ArgsRule::None();
    git.run = [this](const Context&, const std::vector<std::string>&) {
      log_ += "run:git;";
      return Error();
    };
    login.subcommands.push_back(git);
    Command group;
    // No run function is set, so "goto" alone prints its help and an unmatched word after it is an
    // error.
    group.use = "goto [*]";
    group.short_help = "Opens pages";
    Command page;
    page.use = "monitoring";
    page.short_help = "Opens monitoring";
    page.run = [this](const Context&, const std::vector<std::string>&) {
      log_ += "run:monitoring;";
      return Error();
    };
    group.subcommands.push_back(page);
    Command secret;
    secret.use = "secret";
    secret.short_help = "Hidden one";
    // Hidden keeps the command out of help and completion, but it still runs when typed and is
    // still suggested for a near miss.
    secret.hidden = true;
    secret.run = [this](const Context&, const std::vector<std::string>&) {
      log_ += "run:secret;";
      return Error();
    };
    program_.root.subcommands = {get, login, group, secret};
  }

  // Puts a colon before each element, so an empty list adds nothing and {"a,b", "c", "d"} gives
  // ":a,b:c:d". A comma inside an element stays visible as part of that element.
  static std::string Joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += ":" + arg;
    return out;
  }

  // Output gathers in console_ over several runs; a test that compares exact text after more than
  // one run must clear it or use a console of its own.
  Error Run(const std::vector<std::string>& args) {
    return Execute(program_, args, console_.console);
  }

  Program program_;
  testing::ScriptedConsole console_;
  std::string log_;
  bool debug_ = false;
  bool lite_ = false;
  bool no_browser_ = false;
  std::vector<std::string> only_;
  Error pre_error_;
  Error run_error_;
  // The run cancels its context, as Ctrl-C does.
  bool interrupt_ = false;
};

TEST_F(ProgramTest, RunsHooksAroundTheCommand) {
  ASSERT_FALSE(Run({"get", "acme", "--debug"}));
  EXPECT_EQ(log_, "pre:get:acme;run:get:acme:bearer;post:get;");
  EXPECT_TRUE(debug_);
  EXPECT_EQ(console_.Output(), "");
}

TEST_F(ProgramTest, FlagsAnywhereOnTheLine) {
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  // Each log names the command that was finally selected: "login git" logs only git, so the body
  // of login does not run on the way to its subcommand. After "--", the word "-odd" is an argument
  // and not a flag.
  const Case cases[] = {
      {{"-l", "get", "acme"}, "pre:get:acme:lite;run:get:acme:bearer;post:get;"},
      {{"get", "--lite", "acme"}, "pre:get:acme:lite;run:get:acme:bearer;post:get;"},
      {{"--lite=false", "get", "acme"}, "pre:get:acme;run:get:acme:bearer;post:get;"},
      {{"login", "--no-launch-browser"}, "pre:login;run:login:no-browser;post:login;"},
      {{"login", "git"}, "pre:git;run:git;post:git;"},
      {{"--debug", "goto", "monitoring"}, "pre:monitoring;run:monitoring;post:monitoring;"},
      // A word that names another command is still the argument here.
      {{"get", "login"}, "pre:get:login;run:get:login:bearer;post:get;"},
      {{"get", "--", "-odd"}, "pre:get:-odd;run:get:-odd:bearer;post:get;"},
      {{"secret"}, "pre:secret;run:secret;post:secret;"},
      // A flag given several times keeps each text, and takes one word each
      // time: the argument after it stays the argument.
      {{"get", "--only", "a,b", "acme", "--only=c", "-o", "d"},
       "pre:get:acme;run:get:acme:bearer;only:a,b:c:d;post:get;"},
  };
  for (const auto& c : cases) {
    // Log and flags live in the fixture, so they are reset here to keep the "-l" of the first row,
    // or an earlier --only, from showing up in a later row.
    log_.clear();
    lite_ = false;
    no_browser_ = false;
    only_.clear();
    EXPECT_FALSE(Run(c.args)) << c.log;
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(ProgramTest, ErrorsStopTheRunAndSkipTheAfterHook) {
  run_error_ = Errorf("boom");
  EXPECT_EQ(Run({"get", "acme"}).Text(), "boom");
  EXPECT_EQ(log_, "pre:get:acme;run:get:acme:bearer;");

  log_.clear();
  // run_error_ still holds "boom" at this point, so getting "gate closed" shows that the command
  // body was never reached.
  pre_error_ = Errorf("gate closed");
  EXPECT_EQ(Run({"get", "acme"}).Text(), "gate closed");
  EXPECT_EQ(log_, "pre:get:acme;");
}

// Whatever failed once the user pressed Ctrl-C, the run counts as interrupted;
// the kind decides, never the text.
TEST_F(ProgramTest, AnErrorAfterCtrlCMarksTheRunCancelled) {
  // The text contains the word "cancelled" on purpose: without a cancelled context it must not
  // make the error count as an interruption.
  run_error_ = Errorf("read from 127.0.0.1:9: cancelled");
  Error failed = Run({"get", "acme"});
  EXPECT_TRUE(failed);
  EXPECT_FALSE(failed.IsCancelled());

  interrupt_ = true;
  Error interrupted = Run({"get", "acme"});
  EXPECT_TRUE(interrupted.IsCancelled());
  // Marking the error as cancelled leaves its text as the command returned it.
  EXPECT_EQ(interrupted.Text(), "read from 127.0.0.1:9: cancelled");

  // A command that still finished succeeds.
  run_error_ = Error();
  // interrupt_ is still true, so the context is cancelled here too; without an error from the
  // command there is nothing to mark.
  EXPECT_FALSE(Run({"get", "acme"}));
}

TEST_F(ProgramTest, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string hint;  // empty: not a usage error
  };
  // "gett" is one edit away from "get" and two from "goto", and both are offered. "LOGN" reaches
  // "login" regardless of case, and "mon" matches as a prefix. The hint names the deepest command
  // that was recognised before the mistake, such as "tool goto" for "goto nowhere".
  const Case cases[] = {
      {{"get"}, "\"tool get\" requires exactly 1 argument, received 0", "tool get"},
      {{"get", "a", "b"}, "\"tool get\" requires exactly 1 argument, received 2", "tool get"},
      {{"login", "extra"}, "unknown command \"extra\" for \"tool login\"", "tool login"},
      {{"nothing"}, "unknown command \"nothing\" for \"tool\"", "tool"},
      // Close words and prefixes are offered, commands hidden from the help too.
      {{"gett"},
       "unknown command \"gett\" for \"tool\"\nDid you mean this?\n  get\n  goto",
       "tool"},
      {{"LOGN"}, "unknown command \"LOGN\" for \"tool\"\nDid you mean this?\n  login", "tool"},
      {{"secrett"},
       "unknown command \"secrett\" for \"tool\"\nDid you mean this?\n  secret",
       "tool"},
      {{"__completee"}, "unknown command \"__completee\" for \"tool\"", "tool"},
      {{"goto", "mon"},
       "unknown command \"mon\" for \"tool goto\"\nDid you mean this?\n  monitoring",
       "tool goto"},
      {{"goto", "nowhere"}, "unknown command \"nowhere\" for \"tool goto\"", "tool goto"},
      {{"get", "acme", "--nope"}, "unknown flag: --nope", "tool get"},
      {{"-x"}, "unknown flag: -x", "tool"},
      {{"help", "nothing"}, "unknown help topic \"nothing\"", ""},
      {{"completion", "tcsh"}, "unsupported shell \"tcsh\": choose bash, zsh or fish", ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    Error error = Run(c.args);
    EXPECT_EQ(error.Text(), c.error);
    EXPECT_EQ(error.Hint(), c.hint.empty() ? "" : "Run '" + c.hint + " --help' for usage.");
    EXPECT_EQ(log_, "") << "no hook may run for a refused command line";
    // The console is not cleared between rows because it has to stay empty through all of them.
    EXPECT_EQ(console_.Output(), "") << "usage is never printed on an error";
  }
}

TEST_F(ProgramTest, HelpAndVersionRunNoHooks) {
  // The empty line and "goto" are here because a command without a body prints its help and
  // succeeds instead of failing.
  const std::vector<std::vector<std::string>> lines = {{},
                                                       {"--help"},
                                                       {"-h"},
                                                       {"help"},
                                                       {"help", "login", "git"},
                                                       {"get", "--help"},
                                                       {"goto"},
                                                       {"--version"},
                                                       {"-v"},
                                                       {"completion", "bash"}};
  for (const auto& line : lines) {
    EXPECT_FALSE(Run(line));
  }
  EXPECT_EQ(log_, "");
}

TEST_F(ProgramTest, VersionLine) {
  ASSERT_FALSE(Run({"--version"}));
  EXPECT_EQ(console_.Output(), "tool version 1.2.3\n");
}

TEST_F(ProgramTest, HelpPages) {
  ASSERT_FALSE(Run({}));
  // The name column is as wide as the longest entry plus three spaces: "completion" has 10
  // letters, so descriptions start 13 columns after the names do. The hidden command is absent,
  // and the built-in completion and help commands follow the program's own.
  EXPECT_EQ(console_.Output(),
            "A tool that does things.\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  get          Gets things\n"
            "  login        Signs in\n"
            "  goto         Opens pages\n"
            "  completion   Generate the shell completion script for bash, zsh or fish\n"
            "  help         Help about any command\n"
            "\n"
            "Flags:\n"
            "      --debug     Debug output.\n"
            "  -l, --lite      Lite mode.\n"
            "  -h, --help      help for tool\n"
            "  -v, --version   version for tool\n"
            "\n"
            "Run \"tool [command] --help\" for more about a command.\n");

  // A separate console keeps the root page above out of the exact comparison. Login can run by
  // itself and also has a subcommand, hence two usage lines. The persistent flags, plain "Flags"
  // on the root page, move under "Global Flags" here.
  testing::ScriptedConsole login_help;
  ASSERT_FALSE(Execute(program_, {"help", "login"}, login_help.console));
  EXPECT_EQ(login_help.Output(),
            "Signs in\n"
            "\n"
            "Usage:\n"
            "  tool login [flags]\n"
            "  tool login [command]\n"
            "\n"
            "Available Commands:\n"
            "  git   Makes a key\n"
            "\n"
            "Flags:\n"
            "      --no-launch-browser   Do not open a browser.\n"
            "  -h, --help                help for login\n"
            "\n"
            "Global Flags:\n"
            "      --debug   Debug output.\n"
            "  -l, --lite    Lite mode.\n"
            "\n"
            "Run \"tool login [command] --help\" for more about a command.\n");

  testing::ScriptedConsole get_help;
  ASSERT_FALSE(Execute(program_, {"get", "--help"}, get_help.console));
  // The word "strings" marks a flag that takes text and counts towards the column width: "--only
  // strings" is 14 characters, so "--help" gets 11 spaces after it.
  EXPECT_NE(get_help.Output().find("Flags:\n"
                                   "  -o, --only strings   Only these.\n"
                                   "  -h, --help           help for get\n"),
            std::string::npos)
      << get_help.Output();
}

TEST_F(ProgramTest, CompletionCandidatesFollowTheTree) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The last word of a row is the one being typed, and an empty one means that nothing of it is
  // typed yet. "get acme" followed by an empty word offers nothing because get already has its one
  // argument.
  const Case cases[] = {
      {{""},
       "get\tGets things\nlogin\tSigns in\ngoto\tOpens pages\n"
       "completion\tGenerate the shell completion script for bash, zsh or fish\n"
       "help\tHelp about any command\n"},
      {{"lo"}, "login\tSigns in\n"},
      {{"login", ""}, "git\tMakes a key\n"},
      {{"login", "-"},
       "--no-launch-browser\tDo not open a browser.\n--debug\tDebug output.\n--lite\tLite "
       "mode.\n--help\thelp for login\n"},
      {{"--debug", "goto", "m"}, "monitoring\tOpens monitoring\n"},
      {{"--v"}, "--version\tversion for vyra\n"},
      {{"get", "ac"}, "acme\nacme.pr\n"},
      {{"get", "acme", ""}, ""},
      {{"get", "-"},
       "--only\tOnly these.\n--debug\tDebug output.\n--lite\tLite "
       "mode.\n--help\thelp for get\n"},
      // The word after a flag that takes text is that text: nothing is
      // offered for it, and it is no argument.
      {{"get", "--only", ""}, ""},
      {{"get", "-o", "x", "ac"}, "acme\nacme.pr\n"},
      {{"get", "--only=x", "ac"}, "acme\nacme.pr\n"},
      {{"help", "g"}, "get\tGets things\ngoto\tOpens pages\n"},
      {{"help", "goto", ""}, "monitoring\tOpens monitoring\n"},
      {{"completion", ""}, "bash\nzsh\nfish\n"},
      // Hidden commands, their own and the completer itself, are never offered.
      {{"se"}, ""},
      {{"__"}, ""},
      {{"nothing", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    console_.out.str("");
    // The words are handed over behind "__complete" unparsed: an unfinished flag such as "-" or
    // "--v" must be completed, not refused as unknown.
    ASSERT_FALSE(Run([&] {
      std::vector<std::string> line = {"__complete"};
      line.insert(line.end(), c.words.begin(), c.words.end());
      return line;
    }()));
    EXPECT_EQ(console_.Output(), c.want);
    EXPECT_EQ(log_, "") << "completion runs no hook";
  }
}

TEST_F(ProgramTest, CompletionScriptsAskTheProgram) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    console_.out.str("");
    ASSERT_FALSE(Run({"completion", shell}));
    const std::string script = console_.Output();
    EXPECT_NE(script.find(" __complete "), std::string::npos) << shell;
    // A command name from the tree must not appear in the script, which shows that candidates are
    // asked for at completion time and not written into it.
    EXPECT_EQ(script.find("monitoring"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace vyra::app
