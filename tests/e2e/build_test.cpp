// define, build and build docs run as a builder would, against the emulator,
// after `vyra get` fetched both repositories.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"
#include "re2/re2.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// Operations finish at once here; their progress is followed in the tests of
// the run functions.
constexpr char kFixture[] = R"(operation_polls: 0
organisations:
  - id: acme
    domain: acme.example
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 2.4.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
)";

class Cycle : public SignedIn {
 protected:
  Cycle() : SignedIn({"--fixture", FixtureFile("cycle.yaml", kFixture)}) {}

  std::string Root() const { return vyra_.home() + "/vyra.build"; }
};

TEST_F(Cycle, DefineThenBuildTheMicroserviceTheProductAndItsDocumentation) {
  MakeAndRegisterKey();
  ASSERT_EQ(vyra_.Run({"get", "acme"}).exit_code, 0);
  ASSERT_EQ(vyra_.Run({"get", "acme.pr"}).exit_code, 0);

  ProcessResult created = vyra_.Run({"define", "acme.pr.resources.orders.v1"}, "y\n");
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  EXPECT_NE(created.out.find("Definitions created successfully!"), std::string::npos)
      << created.out;
  const std::string orders = Root() + "/acme/define/acme/pr/resources/orders/v1";
  EXPECT_TRUE(fs::exists(orders + "/orders.proto"));
  EXPECT_NE(created.out.find("`vyra define acme.pr.resources.orders.v1` command"),
            std::string::npos);

  Git(Root() + "/acme/define", {"add", "."});
  Git(Root() + "/acme/define", {"commit", "-q", "-m", "orders"});
  ProcessResult released = vyra_.Run({"define", "acme.pr.resources-orders-v1"});
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_NE(released.out.find("Definitions updated successfully!"), std::string::npos)
      << released.out;

  const std::string service = Root() + "/acme/build/pr/resources/orders/v1";
  for (const char* dir : {"", "/api", "/worker"}) {
    fs::create_directories(service + dir);
    WriteFile(service + dir + "/Dockerfile", "FROM scratch\n");
  }
  Git(Root() + "/acme/build/pr", {"add", "."});
  Git(Root() + "/acme/build/pr", {"commit", "-q", "-m", "orders service"});
  ProcessResult built = vyra_.Run({"build", "acme.pr.resources.orders.v1"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_NE(built.out.find("Found 3 Dockerfile(s) in the directory."), std::string::npos)
      << built.out;
  // The same release tag on both of the platform's repositories.
  std::string tag;
  std::string build_tags = Git(emulator_.data_dir() + "/git/p/acme-org/r/product.pr", {"tag"});
  ASSERT_TRUE(
      RE2::PartialMatch(build_tags, R"((acme\.pr\.resources-orders-v1\.1\.0\.0\.\w{7}))", &tag))
      << build_tags;
  EXPECT_NE(Git(emulator_.data_dir() + "/git/p/acme-org/r/proto", {"tag"}).find(tag + "\n"),
            std::string::npos);

  ProcessResult product = vyra_.Run({"build", "acme.pr"});
  ASSERT_EQ(product.exit_code, 0) << product.out << product.err;
  EXPECT_NE(product.out.find("Version 2.4.1 built for acme.pr"), std::string::npos) << product.out;

  ProcessResult launched = vyra_.Run({"build", "--async", "acme.pr"});
  ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
  EXPECT_NE(launched.out.find("see long-running operation operations/"), std::string::npos)
      << launched.out;

  ProcessResult docs = vyra_.Run({"build", "docs", "acme.pr"});
  ASSERT_EQ(docs.exit_code, 0) << docs.out << docs.err;
  std::size_t synced = docs.out.find("Synced product documentation");
  std::size_t updated = docs.out.find("Updated organisations/acme/products/pr");
  std::size_t deployed = docs.out.find("Deployed documentation for organisations/acme/products/pr");
  ASSERT_NE(deployed, std::string::npos) << docs.out;
  EXPECT_LT(synced, updated);
  EXPECT_LT(updated, deployed);
}

TEST_F(Cycle, WrongArgumentsAndMissingAnswersEndWithAClearError) {
  MakeAndRegisterKey();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{"define", "acme.pr"}, "", 1, "argument (acme.pr) is not of the right format: "},
           // Shown once, with its hint, and the run fails.
           {{"define", "acme.pr.resources.Users.v1"}, "", 1, "invalid proto package argument"},
           {{"build", "acme"}, "", 1, "expected a product or microservice but got: organisation"},
           {{"build", "docs", "acme.pr.resources.users.v1"},
            "",
            1,
            "invalid argument type: 'neuron' - expected 'product'"},
           {{"--lite", "build", "docs", "acme.pr"},
            "",
            1,
            "this command is not available in Lite mode"},
           // A new definition needs an answer that a closed input cannot give.
           {{"define", "acme.pr.resources.orders.v1"}, "", 1, "standard input is closed"},
           // Without the repositories, the build offers to fetch the product.
           {{"build", "acme.pr.resources.users.v1"}, "n\n", 0, "selected 'n', aborting operation."},
           {{"build", "acme.pr"}, "", 1, "standard input is closed"},
       }) {
    ProcessResult result = vyra_.Run(c.args, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back() << result.out << result.err;
    const std::string shown = result.out + result.err;
    EXPECT_NE(shown.find(c.text), std::string::npos) << c.args.back() << "\n" << shown;
    EXPECT_EQ(shown.find(c.text, shown.find(c.text) + 1), std::string::npos)
        << c.args.back() << " shown twice\n"
        << shown;
  }
  // The offer fetches the product on "y"; the build is not retried.
  ProcessResult fetched = vyra_.Run({"build", "acme.pr.resources.users.v1"}, "y\n");
  EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_NE(fetched.out.find("Build repo retrieved!"), std::string::npos) << fetched.out;
}

}  // namespace
}  // namespace vyra::testing
