// Fixtures: the built-in demo, custom ones, and the errors of malformed ones.

#include "emulator/fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "emulator/emulator_client.h"

namespace vyra::emulator::testing {
namespace {

TEST(FixtureTest, DemoFixtureLoads) {
  // The second argument is only a label for error messages, which start with "fixture <label>: ".
  auto fixture = ParseFixture(DemoFixtureText(), "demo");
  ASSERT_TRUE(fixture.ok()) << fixture.error().Text();
  EXPECT_EQ(fixture->operation_polls, 2);
  EXPECT_EQ(fixture->organisations.size(), 2u);
  EXPECT_EQ(fixture->products.size(), 2u);
  EXPECT_EQ(fixture->neuron_versions.size(), 2u);
  // Asserted and not merely expected, because the next line reads the first element and would be
  // out of bounds on an empty list.
  ASSERT_EQ(fixture->protocol_buffers.size(), 1u);
  EXPECT_EQ(fixture->protocol_buffers[0].name(), "protocolBuffers/acme.pr.resources.users.v1");
}

TEST(FixtureTest, DefaultsFillWhatIsLeftOut) {
  // Gives little more than ids, so what the checks below find beyond them has been filled in by
  // ParseFixture.
  auto fixture = ParseFixture(R"(
organisations:
  - id: o
    products:
      - id: p
        google_project_id: o-p
        version: 3.0.0
        deployments:
          - id: qa
            environment: STAGING
        neurons:
          - id: services-mail-v1
)",
                              "inline");
  ASSERT_TRUE(fixture.ok()) << fixture.error().Text();
  ASSERT_EQ(fixture->deployments.size(), 1u);
  const auto& deployment = fixture->deployments[0];
  EXPECT_EQ(deployment.name(), "organisations/o/products/p/deployments/qa");
  EXPECT_EQ(deployment.state(), products_v1::ProductDeployment::RUNNING);
  // The deployment names no version and takes the product's 3.0.0.
  EXPECT_EQ(deployment.version(), "3.0.0");
  // Made from the product's project id, a dash and the deployment id: o-p and qa give o-p-qa.
  EXPECT_EQ(deployment.google_project_id(), "o-p-qa");
  ASSERT_EQ(fixture->neurons.size(), 1u);
  // The fixture gives no type for the neuron, only an id that begins with services.
  EXPECT_EQ(fixture->neurons[0].type(), products_v1::Neuron::SERVICE);
}

TEST(FixtureTest, MalformedFixturesNameTheProblem) {
  struct Case {
    const char* label;
    const char* text;
    const char* expected;  // part of the message
  };
  // Entries are counted from 0 in the messages, and nested lists are joined by dots. The first
  // deployment of the first product is therefore organisations[0].products[0].deployments[0],
  // which leads a user straight to the entry at fault.
  const Case cases[] = {
      {"not yaml", "organisations: [", "line "},
      {"unknown top-level key", "organization: []", "unknown key 'organization'"},
      {"organisations not a list", "organisations: acme", "organisations: expected a list"},
      {"missing id", "organisations:\n  - display_name: A\n", "organisations[0]: missing 'id'"},
      {"bad id", "organisations:\n  - id: a/b\n", "organisations[0].id"},
      {"bad environment",
       "organisations:\n  - id: a\n    products:\n      - id: p\n        deployments:\n"
       "          - id: d\n            environment: QA\n",
       "organisations[0].products[0].deployments[0].environment: 'QA' is not one of DEV, "
       "STAGING, PROD"},
      {"missing environment",
       "organisations:\n  - id: a\n    products:\n      - id: p\n        deployments:\n"
       "          - id: d\n",
       "missing 'environment'"},
      {"duplicate product",
       "organisations:\n  - id: a\n    products:\n      - id: p\n      - id: p\n",
       "organisations/a/products/p twice"},
      {"foreign package",
       "organisations:\n  - id: a\n    products:\n      - id: p\n        protocol_buffers:\n"
       "          - package: b.p.resources.x.v1\n",
       "protocol_buffers[0].package"},
      {"bad version",
       "organisations:\n  - id: a\n    products:\n      - id: p\n        neurons:\n"
       "          - id: resources-x-v1\n            versions:\n              - version: 1.0\n",
       "'1.0' is not a version"},
      {"negative polls", "operation_polls: -1", "operation_polls: expected a whole number"},
      {"wordy polls", "operation_polls: many", "operation_polls: expected a whole number"},
      {"unknown template kind", "templates:\n  poster: []\n", "unknown key 'poster'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fixture = ParseFixture(c.text, "broken.yaml");
    ASSERT_FALSE(fixture.ok());
    std::string text = fixture.error().Text();
    // rfind with position 0 can match only at the beginning, so this checks a prefix: the message
    // has to open with the name of the fixture before it tells the problem.
    EXPECT_EQ(text.rfind("fixture broken.yaml: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

// Covers both ways a fixture file can stop the start: it cannot be read, or it is read and
// rejected. Either way the message has to name the file.
TEST(FixtureTest, StartRefusesABadFixtureFile) {
  ::vyra::testing::TempDir dir;
  EmulatorOptions options;
  options.data_dir = dir.Join("data");
  options.fixture_path = dir.Join("missing.yaml");
  auto started = Emulator::Start(options);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().Text().find("missing.yaml"), std::string::npos);

  ::vyra::testing::WriteFile(dir.Join("bad.yaml"), "organisations:\n  - id: a\n    colour: red\n");
  options.fixture_path = dir.Join("bad.yaml");
  started = Emulator::Start(options);
  ASSERT_FALSE(started.ok());
  // The unknown key colour stands on the third line of the text written above, after
  // organisations: and the id.
  EXPECT_NE(started.error().Text().find("bad.yaml: line 3"), std::string::npos)
      << started.error().Text();
  // Both starts used this data folder, so a missing env file shows that settings are not written
  // for an emulator that failed to start.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("data/env")));
}

// Holds one organisation that the demo does not have, and templates whose text repeats their
// placeholders. The rendered files then show directly what each placeholder was replaced with.
constexpr char kCustomFixture[] = R"(
operation_polls: 0
organisations:
  - id: initech
    display_name: Initech
    products:
      - id: tps
        display_name: TPS Reports
        version: 0.9.0
        protocol_buffers:
          - package: initech.tps.resources.reports.v3
templates:
  define:
    - name: "{{name}}.proto"
      path: proto/{{name}}
      content: "package {{package}}; // {{service}}"
  server:
    - name: main.txt
      path: ""
      content: "{{language}} server for {{package}}"
)";

class CustomFixtureTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(kCustomFixture); }
};

TEST_F(CustomFixtureTest, StateAndTemplatesComeFromTheFixture) {
  products_v1::GetProductRequest get;
  get.set_name("organisations/initech/products/tps");
  products_v1::Product product;
  ASSERT_TRUE(products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product).ok());
  EXPECT_EQ(product.display_name(), "TPS Reports");
  // A custom fixture replaces the demo and is not added to it, so the demo's product must be
  // unknown here.
  get.set_name("organisations/acme/products/pr");
  EXPECT_EQ(
      products_->Call(platform::rpc::kGetProduct, MakeContext().get(), get, &product).error_code(),
      grpc::StatusCode::NOT_FOUND);

  // operation_polls: 0 hands back finished operations.
  dbd_v1::RunDefineRequest define;
  // This package is not in the fixture. Its next to last part, printer, becomes {{name}}, and with
  // a capital letter {{service}}, while {{package}} is the whole string.
  define.set_proto_package("initech.tps.services.printer.v1");
  longrunning::Operation operation;
  ASSERT_TRUE(dbd_->RunDefine(MakeContext().get(), define, &operation).ok());
  ASSERT_TRUE(operation.done());
  auto response = Unpack<dbd_v1::RunDefineResponse>(operation.response());
  // A reference into response, which therefore has to stay a named variable until the last check
  // on the files.
  const auto& files = response.initial_define_response().proto_template().files();
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].name(), "printer.proto");
  EXPECT_EQ(files[0].path(), "proto/printer");
  EXPECT_EQ(files[0].content(), "package initech.tps.services.printer.v1; // Printer");

  templates_v1::GenerateServerKickstarterRequest server;
  server.set_proto_package("initech.tps.resources.reports.v3");
  // The enum value PYTHON reaches the template as python in lower case, as the content checked
  // below shows.
  server.set_programming_language(templates_v1::GenerateServerKickstarterRequest::PYTHON);
  templates_v1::Template kickstarter;
  ASSERT_TRUE(
      templates_->GenerateServerKickstarter(MakeContext().get(), server, &kickstarter).ok());
  ASSERT_EQ(kickstarter.files_size(), 1);
  EXPECT_EQ(kickstarter.files(0).content(), "python server for initech.tps.resources.reports.v3");
}

}  // namespace
}  // namespace vyra::emulator::testing
