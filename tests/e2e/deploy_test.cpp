// deploy, getkey and add run as a builder would, answers piped in.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kFixture[] = R"(operation_polls: 1
organisations:
  - id: acme
    domain: acme.example
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 1.2.3
        billing_account: billingAccounts/01A2B3
        deployments:
          - id: dev
            display_name: Development
            environment: DEV
            google_project_id: acme-pr-dev
          - id: prod
            display_name: Production
            environment: PROD
            google_project_id: acme-pr-prod
        neurons:
          - id: resources-users-v1
            versions:
              - version: 1.0.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
)";

class Deployments : public SignedIn {
 protected:
  Deployments() : SignedIn({"--fixture", FixtureFile("deployments.yaml", kFixture)}) {}
};

TEST_F(Deployments, DeployToTwoAtOnceThenKeysAndKickstarters) {
  MakeKey();
  const std::string users = vyra_.home() + "/vyra.build/acme/define/acme/pr/resources/users/v1";
  ProcessResult deployed = vyra_.Run({"deploy", "acme.pr.resources.users.v1"}, "0,1\n");
  ASSERT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
  EXPECT_TRUE(fs::exists(users + "/.acme-pr-dev.tfvars"));
  EXPECT_TRUE(fs::exists(users + "/.acme-pr-prod.tfvars"));
  EXPECT_NE(deployed.out.find("Deployment to acme-pr-dev complete"), std::string::npos)
      << deployed.out;
  EXPECT_NE(deployed.out.find("Deployment to acme-pr-prod complete"), std::string::npos);

  ProcessResult keyed = vyra_.Run({"getkey", "acme.pr"}, "NEW\nDEV\nQuality\nqa@acme.example\n");
  ASSERT_EQ(keyed.exit_code, 0) << keyed.out << keyed.err;
  EXPECT_NE(keyed.out.find("Created a new Product Deployment"), std::string::npos) << keyed.out;
  bool written = false;
  for (const auto& entry : fs::directory_iterator(vyra_.home() + "/vyra.build/acme/build/pr")) {
    struct stat status {};
    ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << entry.path();
    written = written || entry.path().filename().string().rfind("key-", 0) == 0;
  }
  EXPECT_TRUE(written);

  ProcessResult added = vyra_.Run({"add", "acme.pr.resources.users.v1"}, "2\n1\n");
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  EXPECT_NE(added.out.find(" ● "), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("added to your directory"), std::string::npos);

  // A closed input is an error naming the question, never a hang.
  ProcessResult closed = vyra_.Run({"deploy", "acme.pr.resources.users.v1"}, "");
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_NE(closed.out.find("standard input is closed"), std::string::npos) << closed.out;
  ProcessResult product = vyra_.Run({"deploy", "acme.pr"});
  EXPECT_EQ(product.exit_code, 1);
  EXPECT_NE(product.out.find("invalid argument \"acme.pr\" of type: product"), std::string::npos)
      << product.out;
}

}  // namespace
}  // namespace vyra::testing
