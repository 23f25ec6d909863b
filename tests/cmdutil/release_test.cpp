/*
 * Checks what a failed tag prints and what error comes back. Each row pairs an error kind with
 * wording that does not fit it, or the familiar wording with no kind, so a decision taken from the
 * text would fail. The scripted console captures the printed lines.
 */
#include "cmdutil/release.h"

#include <gtest/gtest.h>

#include "support/scripted_console.h"

namespace vyra::cmdutil {
namespace {

using console::Label;
using console::LayoutMessage;

// Builds the expected bytes with the console's own layout, without colour, so these rows do not
// depend on label widths.
std::string Line(Label label, const std::string& text) {
  return LayoutMessage(label, text + "\n", false, false);
}

// A failed tag is explained by what went wrong: rewording the git module's
// texts must not change which lines follow, and our words alone decide
// nothing.
TEST(ExplainTagFailure, DecidesByKindWhateverTheText) {
  const std::string pull_hint =
      Line(Label::kHint,
           "Make sure to pull changes in /w/build and resolve any potential conflicts before "
           "continuing");
  struct Case {
    const char* label;
    Error failure;
    std::string want;
    bool want_reported;
  };
  const Case cases[] = {
      {"behind, other words", Error(ErrorKind::kBehindRemote, "the remote has newer commits"),
       pull_hint, false},
      {"behind's words, no kind", Error::Plain("local branch not up to date"), "", false},
      {"untracked, other words", Error(ErrorKind::kUntrackedFiles, "stray: a.txt"),
       Line(Label::kError, "stray: a.txt") +
           Line(Label::kHint,
                "Add files to version control or delete files before performing operation"),
       true},
      {"untracked's words, no kind", Error::Plain("the repo contains untracked files"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScriptedConsole console;
    Error returned = ExplainTagFailure(c.failure, "/w/build", console.console);
    EXPECT_EQ(console.Output(), c.want);
    EXPECT_EQ(returned.Text(), c.failure.Text());
    // True only for untracked files, where the error's own text was printed; for a remote that is
    // ahead only the hint appears.
    EXPECT_EQ(returned.IsReported(), c.want_reported);
  }
}

}  // namespace
}  // namespace vyra::cmdutil
