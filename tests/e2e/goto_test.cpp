// goto opens the product's pages of the Google Cloud console.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/goto/goto.h"
#include "e2e/emulator_control.h"
#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

// The address builder is called directly, without starting the program. Its arguments are the
// page, the base address, the project id and the billing account, and each call leaves empty what
// its page does not show.
TEST(ConsolePage, EachKindItsAddress) {
  const std::string base = "https://cloud.example";
  EXPECT_EQ(*go_to::ConsolePage("monitoring", base, "acme-pr", ""),
            "https://cloud.example/monitoring?project=acme-pr");
  // An empty project id is not refused at this level: the address simply ends in "project=". Bad
  // ids are turned away in the runs of the program below.
  EXPECT_EQ(*go_to::ConsolePage("build", base, "", ""),
            "https://cloud.example/cloud-build/builds?project=");
  // The "billingAccounts/" prefix is dropped and only the part after it becomes a path segment.
  EXPECT_EQ(*go_to::ConsolePage("billing", base, "", "billingAccounts/01A2B3-C4D5E6"),
            "https://cloud.example/billing/01A2B3-C4D5E6/reports;chartType=STACKED_BAR");
  // Refused are no account at all, an id without the prefix, and the prefix with no id after it.
  for (const char* account : {"", "01A2B3", "billingAccounts/"}) {
    EXPECT_FALSE(go_to::ConsolePage("billing", base, "", account).ok()) << account;
  }
  // What the platform sends is encoded, whatever it holds.
  EXPECT_EQ(*go_to::ConsolePage("billing", base, "", "billingAccounts/01 A;$(x)\n"),
            "https://cloud.example/billing/01%20A%3B%24%28x%29%0A/reports;chartType=STACKED_BAR");
}

// Inside the raw string the \n of product nl stays a backslash and a letter; the double-quoted
// YAML value turns it into a real line break.
constexpr char kCraftedFixture[] = R"yaml(organisations:
  - id: acme
    google_project_id: acme-org
    products:
      - id: bl
        google_project_id: "acme pr"
      - id: se
        google_project_id: "acme-pr;touch injected"
      - id: su
        google_project_id: "$(touch injected)"
      - id: nl
        google_project_id: "acme-pr\nmore"
      - id: bi
        google_project_id: acme-pr
        billing_account: "billingAccounts/01A2B3&x=$(touch injected) more"
)yaml";

// Identifiers from the platform that would change the address handed to the
// browser opener: refused, or encoded where no check can apply.
class CraftedGoto : public SignedIn {
 protected:
  CraftedGoto() : SignedIn({"--fixture", FixtureFile("goto-crafted.yaml", kCraftedFixture)}) {}
};

// The two halves end differently: a bad project id stops the run with code 1 before the opener is
// called, while the odd billing account passes and reaches the opener encoded.
TEST_F(CraftedGoto, ProjectIdsAreCheckedAndEveryValueIsEncoded) {
  MakeAndRegisterKey();
  const std::string opened = vyra_.home() + "/opened";
  // The fake opener appends its first argument and a line break to the log, so a second opening
  // would show as a second line instead of replacing the first.
  MakeExecutable(vyra_.home() + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >>\"" + opened + "\"\n");
  vyra_.env()["VYRA_CLOUD_CONSOLE_URL"] = "https://cloud.example";
  // The second value is the id as the error shows it: the line break inside acme.nl's id comes out
  // followed by ten spaces of indentation.
  for (const auto& [product, shown] : std::vector<std::pair<std::string, std::string>>{
           {"acme.bl", "acme pr"},
           {"acme.se", "acme-pr;touch injected"},
           {"acme.su", "$(touch injected)"},
           {"acme.nl", "acme-pr\n          more"},
       }) {
    // Emptied for each product so that the check after the inner loop speaks for this product
    // alone. It also makes the file exist when the opener never runs.
    WriteFile(opened, "");
    for (const char* page : {"build", "monitoring"}) {
      ProcessResult result = vyra_.Run({"goto", page, product});
      EXPECT_EQ(result.exit_code, 1) << result.out;
      EXPECT_NE(result.out.find("the product's project identifier \"" + shown +
                                "\" is not a valid project id"),
                std::string::npos)
          << result.out;
    }
    EXPECT_EQ(ReadFile(opened), "") << product;
  }
  WriteFile(opened, "");
  ProcessResult billed = vyra_.Run({"goto", "billing", "acme.bi"});
  ASSERT_EQ(billed.exit_code, 0) << billed.out << billed.err;
  // Traced from the fixture: the prefix goes, & becomes %26, = becomes %3D, $( becomes %24%28, )
  // becomes %29 and each space %20. The last line break comes from the opener's echo.
  EXPECT_EQ(ReadFile(opened),
            "https://cloud.example/billing/01A2B3%26x%3D%24%28touch%20injected%29%20more/"
            "reports;chartType=STACKED_BAR\n");
  // Had a shell run the text, touch would have left this file in the working directory or in the
  // home directory, so both are looked at.
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(std::filesystem::exists(vyra_.home() + "/injected"));
}

class Goto : public SignedIn {};

TEST_F(Goto, OpensTheProductsPagesInTheBrowser) {
  MakeAndRegisterKey();
  const std::string opened = vyra_.home() + "/opened";
  MakeExecutable(vyra_.home() + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >>\"" + opened + "\"\n");
  const std::string cloud = "https://cloud.example";
  vyra_.env()["VYRA_CLOUD_CONSOLE_URL"] = cloud;
  // The second case names something below the product, acme.pr.resources.users.v1, and must still
  // arrive at the project of acme.pr.
  for (const auto& [args, page] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"goto", "build", "acme.pr"}, "/cloud-build/builds?project=acme-pr"},
           {{"goto", "monitoring", "acme.pr.resources.users.v1"}, "/monitoring?project=acme-pr"},
       }) {
    // The opener only appends, so without this the exact comparison below would also see the
    // address of the case before.
    WriteFile(opened, "");
    ProcessResult result = vyra_.Run(args);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(ReadFile(opened), cloud + page + "\n") << args[1];
  }
  for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"goto", "build"}, "goto build needs a product or microservice"},
           {{"goto", "billing", "acme"}, "cannot go to monitoring for the specified resource"},
       }) {
    WriteFile(opened, "");
    ProcessResult result = vyra_.Run(args);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find(text), std::string::npos) << result.out;
    EXPECT_EQ(ReadFile(opened), "");
  }
}

// No browser to hand the page to, or one that fails: the address is shown to
// open by hand, and the run succeeds without an error or advice.
TEST_F(Goto, WithoutABrowserTheAddressIsShownToOpenByHand) {
  MakeAndRegisterKey();
  const std::string bin = vyra_.home() + "/bin";
  vyra_.env()["VYRA_CLOUD_CONSOLE_URL"] = "https://cloud.example";
  // Used twice: as the whole output when there is no opener, and as the text right after the debug
  // line when the opener fails.
  const std::string shown =
      " INFO  Open this address in a browser to see the page:\n"
      "       https://cloud.example/cloud-build/builds?project=acme-pr\n";
  vyra_.env()["PATH"] = bin;  // no xdg-open anywhere
  ProcessResult missing = vyra_.Run({"goto", "build", "acme.pr"});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_EQ(missing.out, shown);

  // PATH still holds nothing but this directory, so the script gets by with an absolute
  // interpreter and the shell's own echo and exit.
  MakeExecutable(bin + "/xdg-open",
                 "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n");
  // With --debug the reason for falling back is printed too; the run still has to succeed.
  ProcessResult failing = vyra_.Run({"goto", "build", "acme.pr", "--debug"});
  EXPECT_EQ(failing.exit_code, 0) << failing.err;
  EXPECT_NE(failing.out.find("  DEBUG   the browser did not confirm the page: xdg-open exited with "
                             "status 3\n" +
                             shown),
            std::string::npos)
      << failing.out;
  EXPECT_EQ(failing.out.find("ERROR"), std::string::npos) << failing.out;
}

// A platform error holding terminal controls, C1 ones included: none reaches
// the terminal. (A status message travels as UTF-8, so the raw byte 0x9B is
// left to the unit tests of the printable-text function.)
TEST_F(Goto, ControlsInAPlatformErrorNeverReachTheTerminal) {
  MakeAndRegisterKey();
  emulator::v1::Faults faults;
  faults.set_fail_method("GetProduct");
  faults.set_fail_code(9);
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and the 2 of "2J" would become part of it.
  faults.set_fail_message(
      "bad\x1b]0;title\x07\xc2\x9b"
      "2J\xc2\x85\r!");
  EmulatorControl(emulator_).SetFaults(faults);
  ProcessResult result = vyra_.Run({"goto", "build", "acme.pr"});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_NE(result.out.find("bad?]0;title??2J?"
                            "?!\n"),
            std::string::npos)
      << result.out;
  // The whole output is searched, so a control printed outside the error line would fail the test
  // too.
  for (const char* control : {"\x1b]", "\x07", "\xc2\x9b", "\xc2\x85", "\r"}) {
    EXPECT_EQ(result.out.find(control), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace vyra::testing
