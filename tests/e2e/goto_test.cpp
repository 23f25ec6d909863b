// goto opens the product's pages of the Google Cloud console.
#include <string>

#include <gtest/gtest.h>

#include "cmd/goto/goto.h"
#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

TEST(ConsolePage, EachKindItsAddress) {
  const std::string base = "https://cloud.example";
  EXPECT_EQ(*go_to::ConsolePage("monitoring", base, "acme-pr", ""),
            "https://cloud.example/monitoring?project=acme-pr");
  EXPECT_EQ(*go_to::ConsolePage("build", base, "", ""),
            "https://cloud.example/cloud-build/builds?project=");
  EXPECT_EQ(*go_to::ConsolePage("billing", base, "", "billingAccounts/01A2B3-C4D5E6"),
            "https://cloud.example/billing/01A2B3-C4D5E6/reports;chartType=STACKED_BAR");
  for (const char* account : {"", "01A2B3", "billingAccounts/"}) {
    EXPECT_FALSE(go_to::ConsolePage("billing", base, "", account).ok()) << account;
  }
}

class Goto : public SignedIn {};

TEST_F(Goto, OpensTheProductsPagesInTheBrowser) {
  MakeAndRegisterKey();
  const std::string opened = vyra_.home() + "/opened";
  MakeExecutable(vyra_.home() + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >>\"" + opened + "\"\n");
  const std::string cloud = "https://cloud.example";
  vyra_.env()["VYRA_CLOUD_CONSOLE_URL"] = cloud;
  for (const auto& [args, page] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"goto", "build", "acme.pr"}, "/cloud-build/builds?project=acme-pr"},
           {{"goto", "monitoring", "acme.pr.resources.users.v1"}, "/monitoring?project=acme-pr"},
       }) {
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

}  // namespace
}  // namespace vyra::testing
