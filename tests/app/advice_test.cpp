/*
 * Pins down what PrintFailure writes for a failed command and which of the two SshRepairs
 * callbacks it runs. Two tables pass errors of different kinds through it, each row with its own
 * console and counters, and compare the collected output in full with text built by Line. A third
 * test makes the repair itself fail. The last one takes its callbacks from KeyRepairs and looks at
 * the files they leave in a temporary home and at the text they print.
 */
#include "app/advice.h"

#include <gtest/gtest.h>

#include "support/scripted_console.h"
#include "support/temp_dir.h"

namespace vyra::app {
namespace {

using console::Label;
using console::LayoutMessage;

// Expected text goes through the same LayoutMessage layout as a labelled message, so the tables
// hold only label and words. A text with line feeds inside, such as the changed host key warning,
// is laid out as one message under one label.
std::string Line(Label label, const std::string& text) {
  return LayoutMessage(label, text + "\n", false, false);
}

TEST(FailureAdvice, FirstMatchingCauseAfterTheErrorLine) {
  struct Case {
    const char* label;
    Error error;
    std::string want;
    // Expected calls of the first SshRepairs callback; the next field counts the second one.
    int want_trust_repairs;
    int want_registrations;
  };
  // Shared by the two kUnauthenticated rows, one with a bare status and one with the status inside
  // Error::Wrap, so the code has to be found through the wrapper as well.
  const std::string auth_advice =
      Line(Label::kError, "user could not be authenticated for Vyra Build Enterprise") +
      Line(Label::kHint,
           "If you are a registered Builder, run the following command in your terminal: vyra "
           "login");
  // The first row fits two causes: its kind is an unknown host key and its text also says "no
  // route to host". Only the known hosts line may follow, with one repair, so a second piece of
  // advice fails the row. The changed key row wants no callback at all, since trusting the new key
  // by itself would defeat the warning; its location, ending in ":3", is the one given in the
  // error text. The refused key row wants no added line, just one registration call.
  const Case cases[] = {
      {"unknown host key wins over the network",
       Error(ErrorKind::kHostKeyUnknown,
             "ssh: handshake failed: knownhosts: key is unknown; no route to host"),
       Line(Label::kError, "ssh: handshake failed: knownhosts: key is unknown; no route to host") +
           Line(Label::kInfo, "Your SSH known hosts have been updated. Please try again."),
       1, 0},
      {"no known hosts file",
       Error(ErrorKind::kHostKeyUnknown, "unable to find any valid known_hosts file"),
       Line(Label::kError, "unable to find any valid known_hosts file") +
           Line(Label::kInfo, "Your SSH known hosts have been updated. Please try again."),
       1, 0},
      {"changed host key: a warning, no repair, no registration",
       Error(ErrorKind::kHostKeyChanged,
             "ssh: handshake failed: knownhosts: key mismatch (expected key in "
             "/home/b/.ssh/known_hosts:3)"),
       Line(Label::kError,
            "ssh: handshake failed: knownhosts: key mismatch (expected key in "
            "/home/b/.ssh/known_hosts:3)") +
           Line(Label::kWarning,
                "The host key of the source repositories has changed: this may be an attack on "
                "your connection.\nNothing was fetched or changed. The key this machine trusts "
                "is in /home/b/.ssh/known_hosts:3;\nremove that line only when the platform has "
                "announced a new host key."),
       0, 0},
      {"refused key",
       Error(ErrorKind::kHandshakeFailed, "git: ssh: handshake failed: unable to authenticate"),
       Line(Label::kError, "git: ssh: handshake failed: unable to authenticate"), 0, 1},
      {"network", Error(ErrorKind::kUnreachable, "read tcp 10.0.0.2: connection reset by peer"),
       Line(Label::kError, "read tcp 10.0.0.2: connection reset by peer") +
           Line(Label::kError,
                "your connection timed out - please verify your network connection and try "
                "again"),
       0, 0},
      {"set-up failure", Error::Status(StatusCode::kUnauthenticated, "grpc.Dail: bad target"),
       Line(Label::kError, "grpc.Dail: bad target") + auth_advice, 0, 0},
      {"refused token wrapped by a command",
       Error::Wrap(Error::Status(StatusCode::kUnauthenticated, "token expired"),
                   "failed to get product: rpc error: code = Unauthenticated desc = token expired"),
       Line(Label::kError,
            "failed to get product: rpc error: code = Unauthenticated desc = token expired") +
           auth_advice,
       0, 0},
      {"plain error around a status",
       Error::Plain("error checking for ssh keys: complete the "
                    "registration and try again"),
       Line(Label::kError, "error checking for ssh keys: complete the registration and try again"),
       0, 0},
      {"auth method", Error::Plain("git: invalid auth method"),
       Line(Label::kError, "git: invalid auth method") +
           Line(Label::kError,
                "push unsaved changes and run `vyra clear` for your organisation before trying "
                "again"),
       0, 0},
      {"rejected push",
       Error(ErrorKind::kNeedsMerge, "git: non-fast-forward update: refs/heads/main"),
       Line(Label::kError, "git: non-fast-forward update: refs/heads/main") +
           Line(Label::kError,
                "either the `define` or relevant product repository needs to be merged prior to "
                "running the command"),
       0, 0},
      {"no browser",
       Error(ErrorKind::kNoBrowser, "exec: \"xdg-open\": executable file not found in $PATH"),
       Line(Label::kError, "exec: \"xdg-open\": executable file not found in $PATH") +
           Line(Label::kInfo, "please try running `vyra login --no-launch-browser` instead"),
       0, 0},
      {"unrecognised", Error::Status(StatusCode::kNotFound, "product not found"),
       Line(Label::kError, "product not found"), 0, 0},
  };
  for (const Case& c : cases) {
    // All rows share the same EXPECT lines, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    testing::ScriptedConsole console;
    int trust_repairs = 0;
    int registrations = 0;
    // The callbacks are given by position, trust repair first and registration second. A default
    // Error means success, which is why the unknown host rows expect the "have been updated" line.
    SshRepairs ssh{[&] {
                     ++trust_repairs;
                     return Error();
                   },
                   [&] {
                     ++registrations;
                     return Error();
                   }};
    PrintFailure(console.console, c.error, ssh);
    // Equality over the whole output also checks the order of the lines and that nothing else was
    // printed.
    EXPECT_EQ(console.Output(), c.want);
    EXPECT_EQ(trust_repairs, c.want_trust_repairs);
    EXPECT_EQ(registrations, c.want_registrations);
  }
}

// The advice follows what went wrong, not how it was worded: a reworded
// text keeps its advice, and our own words without the kind get none. Only
// a peer's status message is still read for a broken connection.
TEST(FailureAdvice, ChosenByKindWhateverTheText) {
  struct Case {
    const char* label;
    Error error;
    std::string want_advice;  // the first line after the error line, or none
    int want_trust_repairs;
  };
  const std::string network =
      Line(Label::kError,
           "your connection timed out - please verify your network connection and try again");
  // Rows come in contrasts: a kind with unfamiliar words keeps its advice, while familiar words in
  // Error::Plain get an empty want_advice. The last row has status kInternal, which says nothing
  // about the network, so its advice has to come from "no route to host" in the message.
  const Case cases[] = {
      {"untrusted host, other words", Error(ErrorKind::kHostKeyUnknown, "host not trusted"),
       Line(Label::kInfo, "Your SSH known hosts have been updated. Please try again."), 1},
      {"our words, no kind", Error::Plain("ssh: handshake failed: knownhosts: key is unknown"), "",
       0},
      {"diverged, other words", Error(ErrorKind::kNeedsMerge, "the remote moved on"),
       Line(Label::kError,
            "either the `define` or relevant product repository needs to be merged prior to "
            "running the command"),
       0},
      {"merge words, no kind", Error::Plain("non-fast-forward update"), "", 0},
      {"unreachable, other words", Error(ErrorKind::kUnreachable, "the host went away"), network,
       0},
      {"peer's status message", Error::Status(StatusCode::kUnavailable, "connection reset by peer"),
       network, 0},
      {"peer's message wrapped",
       Error::Wrap(Error::Status(StatusCode::kInternal, "read: no route to host"),
                   "failed to get product: read: no route to host"),
       network, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScriptedConsole console;
    int trust_repairs = 0;
    // Registration is left null because no row here has kHandshakeFailed, the kind that calls it
    // in the table above. A row of that kind would need a counting callback too.
    SshRepairs ssh{[&] {
                     ++trust_repairs;
                     return Error();
                   },
                   nullptr};
    PrintFailure(console.console, c.error, ssh);
    // The error line is taken from formatGRPCError instead of being spelled out, so this table
    // fixes the advice alone and not how an error is worded.
    EXPECT_EQ(console.Output(), Line(Label::kError, formatGRPCError(c.error)) + c.want_advice);
    EXPECT_EQ(trust_repairs, c.want_trust_repairs);
  }
}

TEST(FailureAdvice, FailedRepairIsReportedAfterTheErrorLine) {
  testing::ScriptedConsole console;
  // The repair returns an error, so its text must take the place of the "have been updated" line,
  // which would be untrue here.
  SshRepairs ssh{[] { return Error::Plain("mkdir /home/ann/.ssh: permission denied"); }, nullptr};
  PrintFailure(
      console.console,
      Error(ErrorKind::kHostKeyUnknown, "ssh: handshake failed: knownhosts: key is unknown"), ssh);
  EXPECT_EQ(console.Output(),
            Line(Label::kError, "ssh: handshake failed: knownhosts: key is unknown") +
                Line(Label::kError, "mkdir /home/ann/.ssh: permission denied"));
}

TEST(FailureAdvice, KeyRepairsWorkOnTheFilesInHome) {
  testing::TempDir home;
  settings::BuildSettings build;
  build.csr_ssh_host = "source.example";
  build.csr_host_key = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY=";
  build.csr_web_url = "https://source.example";
  // A key pair is in place before any repair runs. The private half is compared again later to
  // show it was not replaced, and the public half is what registration has to show.
  testing::WriteFile(home.path() + "/.ssh/vyra_build", "private");
  testing::WriteFile(home.path() + "/.ssh/vyra_build.pub", "ssh-rsa AAAAB3Nza\n");

  testing::ScriptedConsole console;
  SshRepairs repairs = KeyRepairs(console.console, home.path(), build);
  PrintFailure(
      console.console,
      Error(ErrorKind::kHostKeyUnknown, "ssh: handshake failed: knownhosts: key is unknown"),
      repairs);
  // The whole file is compared, so exactly one entry may be written. The host stands in brackets
  // with its port, the known_hosts form for a port other than 22, and csr_host_key follows the key
  // type unchanged.
  EXPECT_EQ(testing::ReadFile(home.path() + "/.ssh/known_hosts"),
            "[source.example]:2022 ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY=\n");
  EXPECT_NE(testing::ReadFile(home.path() + "/.ssh/config").find("Host source.example\n"),
            std::string::npos);
  EXPECT_EQ(testing::ReadFile(home.path() + "/.ssh/vyra_build"), "private") << "key kept";

  // A second console keeps the output of the first failure out of the checks below. KeyRepairs is
  // called again because it is handed the console, while home keeps the files written so far.
  testing::ScriptedConsole again;
  PrintFailure(again.console,
               Error(ErrorKind::kHandshakeFailed, "ssh: handshake failed: unable to authenticate"),
               KeyRepairs(again.console, home.path(), build));
  const std::string out = again.Output();
  EXPECT_NE(out.find("Register your public SSH key with Cloud Source Repositories."),
            std::string::npos)
      << out;
  // The page is csr_web_url with "/user/ssh_keys" added, so it follows the build settings.
  EXPECT_NE(out.find("https://source.example/user/ssh_keys"), std::string::npos) << out;
  // This is the full content of the .pub file written above, line feed included, ready for the
  // user to copy.
  EXPECT_NE(out.find("ssh-rsa AAAAB3Nza\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vyra::app
