// Deployment selection, deploy and getkey against the emulator.
#include "cmd/deploy/deploy.h"

#include <sys/stat.h>

#include <filesystem>

#include "cmd/getkey/getkey.h"
#include "cmd/platform_fixture.h"
#include "resource/path.h"

namespace vyra::deploy {
namespace {

namespace fs = std::filesystem;
namespace dbd_v1 = platform::dbd_v1;
using testing::ReadFile;
using testing::ScriptedConsole;
using testing::WriteFile;

// The answer is a comma-separated list of indexes into a list of the given size, here 3, so 0 to 2
// are in range. Order and repeats are kept, so "1,1" gives two entries, and leading zeros do not
// change the value.
TEST(IndexSelection, NumbersPickDeploymentsInTheOrderTyped) {
  struct Case {
    std::string answer;
    std::vector<std::size_t> chosen;
  };
  for (const Case& c : std::vector<Case>{
           {"0,2", {0, 2}}, {"2,0", {2, 0}}, {"1,1", {1, 1}}, {"0", {0}}, {"002", {2}}}) {
    auto chosen = ParseIndexSelection(c.answer, 3);
    ASSERT_TRUE(chosen.ok()) << c.answer << ": " << chosen.error().Text();
    EXPECT_EQ(*chosen, c.chosen) << c.answer;
  }
  // One index out of range fails the whole answer: of "0,3" the valid 0 is not returned, and the
  // message quotes only the 3.
  auto beyond = ParseIndexSelection("0,3", 3);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(beyond.error().Message(), "3 is not a valid index selection");
  // This number does not fit in 64 bits, so it must fail in the parsing and not wrap round to a
  // small index.
  EXPECT_FALSE(ParseIndexSelection("99999999999999999999", 3).ok());
}

TEST(IndexSelection, EnumNamesAndUndeclaredNumbers) {
  EXPECT_EQ(EnvironmentName(3), "PROD");
  EXPECT_EQ(StateName(1), "RUNNING");
  // A number without a declared name is shown as its digits, so a state this build does not know
  // still gives readable text.
  EXPECT_EQ(StateName(42), "42");
  for (const char* id : {"acme-pr-dev", "a1"}) EXPECT_TRUE(IsProjectId(id)) << id;
  // The project id becomes part of a file name, as in ".acme-pr-dev.tfvars", so slashes and dots,
  // which could lead to another directory, are refused along with capitals, spaces and the empty
  // id.
  for (const char* id : {"", "../x", "Acme", "a b", "a/b", "a.b"}) EXPECT_FALSE(IsProjectId(id));
}

// Sets just the two fields a named choice compares; the third way to choose, the index, comes from
// the position in the list.
products_v1::ProductDeployment Listed(const std::string& display_name, const std::string& project) {
  products_v1::ProductDeployment deployment;
  deployment.set_display_name(display_name);
  deployment.set_google_project_id(project);
  return deployment;
}

TEST(NamedDeployments, ValuesPickByNameProjectIdOrIndex) {
  const std::string product = "organisations/acme/products/pr";
  const std::vector<products_v1::ProductDeployment> listed = {Listed("Development", "acme-pr-dev"),
                                                              Listed("Production", "acme-pr-prod"),
                                                              Listed("QA Two", "acme-pr-qa")};
  // The error lists the display names in list order, each in quotes, so that the user can copy one
  // into the next try.
  const std::string unknown_tail =
      ": the deployments of organisations/acme/products/pr are \"Development\", \"Production\", "
      "\"QA Two\"";
  const std::string empty_value = "--deployment needs a deployment's name, project id or index";
  // Each case fills either the projects or the error; an empty error means the choice has to
  // succeed.
  struct Case {
    std::vector<std::string> named;
    std::vector<std::string> projects;  // chosen, in order
    std::string error;                  // or this error
  };
  // One value may hold several choices split at commas, with the spaces around each dropped but
  // those inside a name kept. Names match by exact case, so "production" is unknown. An empty
  // part, as after the comma in "Development,", has its own error, and one bad value fails the
  // whole choice even when another is good.
  const Case cases[] = {
      {{"Production"}, {"acme-pr-prod"}, ""},
      {{"acme-pr-dev"}, {"acme-pr-dev"}, ""},
      {{"2"}, {"acme-pr-qa"}, ""},
      {{"Production,0"}, {"acme-pr-prod", "acme-pr-dev"}, ""},
      {{"acme-pr-qa", "Development"}, {"acme-pr-qa", "acme-pr-dev"}, ""},
      {{" QA Two , 1"}, {"acme-pr-qa", "acme-pr-prod"}, ""},
      // One deployment named three ways is chosen once.
      {{"0", "Development,acme-pr-dev"}, {"acme-pr-dev"}, ""},
      {{"production"}, {}, "unknown deployment \"production\"" + unknown_tail},
      {{"Production", "3"}, {}, "unknown deployment \"3\"" + unknown_tail},
      {{"-1"}, {}, "unknown deployment \"-1\"" + unknown_tail},
      {{"Development,"}, {}, empty_value},
      {{""}, {}, empty_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.named));
    auto chosen = ChooseNamedDeployments(product, c.named, listed);
    if (!c.error.empty()) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
    std::vector<std::string> projects;
    // The project ids differ within the list, so comparing them checks both which deployments were
    // chosen and their order.
    for (const auto& deployment : *chosen) projects.push_back(deployment.google_project_id());
    EXPECT_EQ(projects, c.projects);
  }

  // A value that names one deployment by name and another by index is
  // refused rather than guessed.
  auto ambiguous = ChooseNamedDeployments(
      product, {"1"}, {Listed("1", "acme-pr-one"), Listed("Other", "acme-pr-other")});
  ASSERT_FALSE(ambiguous.ok());
  // Both readings are reported with their index: "1" is the display name of the entry at 0 and
  // also the index of "Other".
  EXPECT_EQ(ambiguous.error().Text(),
            "deployment \"1\" is ambiguous: it names \"1\" (index 0) and \"Other\" (index 1)");
  // With an empty list there are no names to offer, so the message says that the product has none.
  auto none = ChooseNamedDeployments("organisations/acme/products/empty", {"x"}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "unknown deployment \"x\": organisations/acme/products/empty has no deployments");
}

// The answers typed in the tests depend on the listing order, which goes by name and not by the
// order here: dev is 0, odd is 1 and prod is 2. Odd has a project id that cannot serve as a file
// name, and the product "empty" has no deployments. Adding a deployment to pr can shift the
// indexes in several tests.
constexpr char kFixture[] = R"(operation_polls: 2
organisations:
  - id: acme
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
            state: LOCKED
            google_project_id: acme-pr-prod
          - id: odd
            display_name: Odd
            environment: DEV
            google_project_id: "../../escaped"
        neurons:
          - id: resources-users-v1
            versions:
              - version: 1.0.0
              - version: 1.0.1
        protocol_buffers:
          - package: acme.pr.resources.users.v1
      - id: empty
        version: 0.1.0
        billing_account: billingAccounts/01A2B3
)";

// Each test gets its own emulator started from kFixture, so the requests it counts are its own.
class Deploy : public testing::PlatformTest {
 protected:
  // No git host is needed, as these tests clone nothing. A fatal failure in here makes googletest
  // skip the test body, so the bodies use the clients without checking them.
  void SetUp() override { StartPlatform(kFixture, false); }

  // The options keep a plain pointer to the console, so the caller's ScriptedConsole has to
  // outlive the run.
  DeployOptions Options(ScriptedConsole& console,
                        const std::string& path = "acme.pr.resources-users-v1") {
    DeployOptions options;
    // The path has to be well formed because the result is dereferenced unchecked; the neuron
    // itself need not exist on the platform.
    options.neuron = *resource::NewNeuronArg(workspace_, path);
    options.products_client = products_;
    options.dbd_client = dbd_;
    // Operations are polled through the products client. This plain pointer stays valid because
    // the fixture's products_ holds the client for the whole test.
    options.operations_client = products_.get();
    options.console = &console.console;
    options.cloud_console_url = "https://cloud.example";
    options.tfvars_docs_url = "https://docs.example/tfvars";
    options.timing = NoWait();
    options.create_timing = NoWait();
    return options;
  }

  // The package acme.pr.resources.users.v1 turned into directories below the organisation's
  // definitions. The variable files lie here, one for each deployment, named "." plus the project
  // id plus ".tfvars".
  std::string FilesDir() const {
    return workspace_.root_dir + "/acme/define/acme/pr/resources/users/v1";
  }
};

// One run covers both cases of a variable file: prod has one beforehand, and dev gets one made.
TEST_F(Deploy, TwoDeploymentsGetTheirFilesAndRunSideBySide) {
  // An existing file is sent as it is and never rewritten.
  fs::create_directories(FilesDir());
  WriteFile(FilesDir() + "/.acme-pr-prod.tfvars", "replicas = 3\n");
  // Listed by name: dev, odd, prod.
  ScriptedConsole console("0,2\n");
  Error error = runDeployNeuron(ctx_, Options(console));
  // An Error reads as true when it holds a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(error) << error.Text() << console.Output();
  const std::string out = console.Output();

  // The table lists every deployment, the locked one included.
  for (const char* cell : {"Index", "Deployment Project", "acme-pr-dev", "LOCKED", "PROD"}) {
    EXPECT_NE(out.find(cell), std::string::npos) << cell << "\n" << out;
  }
  // A new variable file holds just this comment, without a newline at its end. The same text is
  // compared below with the file on disk and with the variables sent for dev.
  const std::string header =
      "# Specify values for the custom variables defined in variables.tf using key value "
      "pairs.\n#\n# See: https://docs.example/tfvars";
  EXPECT_EQ(ReadFile(FilesDir() + "/.acme-pr-dev.tfvars"), header);
  EXPECT_EQ(ReadFile(FilesDir() + "/.acme-pr-prod.tfvars"), "replicas = 3\n");
  // The console names the path of a file the run has created. Production had its file already, so
  // the next check finds no such line for it.
  EXPECT_NE(out.find("Development: " + FilesDir() + "/.acme-pr-dev.tfvars\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Production: "), std::string::npos) << out;
  // The link carries the project of the product, acme-pr, and not that of either deployment.
  EXPECT_NE(out.find("The logs for the deployments can be seen at: "
                     "https://cloud.example/cloud-build/builds?project=acme-pr"),
            std::string::npos);

  auto requests = AllRequests<dbd_v1::RunDeployRequest>("RunDeploy");
  ASSERT_EQ(requests.size(), 2u);
  // The deployments run side by side, so their requests can arrive in either order; keying them by
  // deployment keeps the checks independent of that.
  std::map<std::string, std::string> sent;
  for (const auto& request : requests) {
    EXPECT_EQ(request.proto_package(), "acme.pr.resources.users.v1");
    EXPECT_EQ(request.version(), "1.0.1");  // the newest, listed first
    EXPECT_FALSE(request.validate_only());
    sent[request.product_deployment()] = request.terraform_tfvars();
  }
  EXPECT_EQ(sent["organisations/acme/products/pr/deployments/dev"], header);
  EXPECT_EQ(sent["organisations/acme/products/pr/deployments/prod"], "replicas = 3\n");
  // Each line ends with its own operation's last message.
  EXPECT_NE(out.find(" SUCCESS  Deployment to acme-pr-dev complete\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" SUCCESS  Deployment to acme-pr-prod complete\n"), std::string::npos);
  // Counts the closing messages, so that a line printed twice, or one that shows the other
  // deployment's message, does not go unnoticed. The search resumes one past the last match,
  // otherwise it would find the same one for ever.
  std::size_t done = 0;
  for (std::size_t at = out.find(" complete\n"); at != std::string::npos;
       at = out.find(" complete\n", at + 1)) {
    ++done;
  }
  EXPECT_EQ(done, 2u) << out;
}

TEST_F(Deploy, AWorkersFailureShowsOnItsLineOnly) {
  // The fault fails the operation and not the call that starts it, so the request is still
  // recorded and can be read at the end of the test.
  SetFaults([](emulator::Faults& faults) {
    faults.set_operation_error_method("RunDeploy");
    faults.set_operation_error_message("quota exceeded");
  });
  ScriptedConsole console("0\n");
  DeployOptions options = Options(console);
  // A dry run still sends the request, but with validate_only set. The version given next takes
  // the place of the newest one, 1.0.1.
  options.dry = true;
  options.version = "1.0.0";
  Error error = runDeployNeuron(ctx_, options);
  // The returned error only counts the failures; the reason, "quota exceeded", stands on the
  // deployment's own line in the output.
  EXPECT_EQ(error.Text(), "1 of 1 deployments failed");
  EXPECT_NE(console.Output().find("  ERROR   quota exceeded\n"), std::string::npos)
      << console.Output();
  auto request = LastRequest<dbd_v1::RunDeployRequest>("RunDeploy");
  EXPECT_TRUE(request.validate_only());
  EXPECT_EQ(request.version(), "1.0.0");
}

TEST_F(Deploy, RefusalsBeforeAnyDeployment) {
  struct Case {
    std::string path;
    std::string version;
    std::string input;
    std::string error;
  };
  // The first case has no input and yet fails on the missing neuron, which shows that the neuron
  // is looked up before anything is asked. "1.2" lacks its third number, "9.9.9" is well formed
  // but not in the fixture, and the last case has a good neuron but no answer to read.
  for (const Case& c : std::vector<Case>{
           {"acme.pr.resources-nothing-v1", "", "", "the specified service was not found"},
           {"acme.pr.resources-users-v1", "1.2", "0\n", "is not of the right format"},
           {"acme.pr.resources-users-v1", "9.9.9", "0\n", "not found"},
           {"acme.pr.resources-users-v1", "", "", "standard input is closed"},
       }) {
    ScriptedConsole console(c.input);
    DeployOptions options = Options(console, c.path);
    options.version = c.version;
    Error error = runDeployNeuron(ctx_, options);
    ASSERT_TRUE(error) << c.path << " " << c.version;
    EXPECT_NE(error.Text().find(c.error), std::string::npos) << error.Text();
  }
  // All the cases share one emulator, so a single check after the loop covers them together.
  EXPECT_TRUE(RequestsTo("RunDeploy").empty());
}

TEST_F(Deploy, AProjectIdThatCannotBeAFileNameIsRefusedForItsDeployment) {
  // Index 1 is Odd, with the project id "../../escaped". It is chosen first, so the test also
  // shows that a refusal does not stop the deployments after it.
  ScriptedConsole console("1,0\n");
  Error error = runDeployNeuron(ctx_, Options(console));
  // Not deployed is failed, though the other deployment went well.
  EXPECT_EQ(error.Text(), "1 of 2 deployments failed");
  EXPECT_NE(console.Output().find(" SUCCESS  Deployment to acme-pr-dev complete\n"),
            std::string::npos)
      << console.Output();
  EXPECT_NE(console.Output().find("Skipping deployment Odd"), std::string::npos)
      << console.Output();
  // Two steps up from resources/users/v1 is resources, where the second path looks for the file;
  // this one looks a level higher.
  EXPECT_FALSE(fs::exists(workspace_.root_dir + "/acme/define/acme/pr/escaped.tfvars"));
  EXPECT_FALSE(fs::exists(workspace_.root_dir + "/acme/define/acme/pr/resources/escaped.tfvars"));
  auto requests = AllRequests<dbd_v1::RunDeployRequest>("RunDeploy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].product_deployment(), "organisations/acme/products/pr/deployments/dev");
}

// Variable files that came with a clone and lead elsewhere: a link to the
// settings file and a link to an endless device. Neither is sent, and each
// deployment says why in one line.
TEST_F(Deploy, AVariableFileThatIsALinkIsNotSent) {
  fs::create_directories(FilesDir());
  // The target has to exist, otherwise the variables could be empty merely because the link leads
  // nowhere.
  WriteFile(home() + "/.vyra.yaml.copy", "auth:\n  refresh_token: secret\n");
  // A relative link starts from its own directory, and from FilesDir it takes eight steps up to
  // reach the home directory: v1, users, resources, pr, acme, define, acme and vyra.build are left
  // in turn.
  fs::create_symlink("../../../../../../../../.vyra.yaml.copy",
                     FilesDir() + "/.acme-pr-dev.tfvars");
  // This device never reports an end of file, so code that followed the link and read to the end
  // would not return.
  fs::create_symlink("/dev/zero", FilesDir() + "/.acme-pr-prod.tfvars");
  ScriptedConsole console("0,2\n");
  Error error = runDeployNeuron(ctx_, Options(console));
  // A skipped variable file gives a warning and not a failure, and both deployments still run.
  ASSERT_FALSE(error) << error.Text() << console.Output();
  const std::string out = console.Output();
  for (const char* deployment : {"Development", "Production"}) {
    EXPECT_NE(out.find(fmt::format(" WARNING  Deploying to {} without variables: ", deployment)),
              std::string::npos)
        << out;
  }
  EXPECT_NE(out.find("/.acme-pr-prod.tfvars was skipped, it is a symbolic link\n"),
            std::string::npos)
      << out;
  auto requests = AllRequests<dbd_v1::RunDeployRequest>("RunDeploy");
  ASSERT_EQ(requests.size(), 2u);
  // Empty variables in both requests show that nothing from behind the links was sent.
  for (const auto& request : requests) EXPECT_EQ(request.terraform_tfvars(), "");
  // The links stay as the clone made them.
  EXPECT_TRUE(fs::is_symlink(FilesDir() + "/.acme-pr-dev.tfvars"));
}

TEST_F(Deploy, SelectionAsksAgainUntilTheAnswerFitsAndCreatesOnNew) {
  SelectionOptions options;
  options.products_client = products_.get();
  options.ops_client = products_.get();
  options.timing = NoWait();
  std::vector<products_v1::ProductDeployment> listed(2);
  listed[0].set_name("first");
  listed[1].set_name("second");

  // Three answers are turned down before one fits: "new" is not the capital NEW, "1, 2" names an
  // index past the two entries and "1," ends in an empty part. "1,0" then picks second before
  // first.
  ScriptedConsole retries("new\n1, 2\n1,\n1,0\n");
  options.console = &retries.console;
  auto chosen = SelectProductDeployments(ctx_, "organisations/acme/products/pr", options, listed);
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  ASSERT_EQ(chosen->size(), 2u);
  EXPECT_EQ((*chosen)[0].name(), "second");
  EXPECT_EQ((*chosen)[1].name(), "first");

  // NEW leads to the questions for a deployment. STAGING is not accepted and the environment is
  // asked again, then DEV and the name "QA Two" are taken, and the owner is asked again until it
  // is an e-mail address.
  ScriptedConsole created("NEW\nSTAGING\nDEV\nQA Two\nnot an address\nqa@acme.example\n");
  options.console = &created.console;
  chosen = SelectProductDeployments(ctx_, "organisations/acme/products/pr", options, listed);
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text() << created.Output();
  // The answer NEW returns just the created deployment, without the two that were listed.
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].display_name(), "QA Two");
  auto request =
      LastRequest<products_v1::CreateProductDeploymentRequest>("CreateProductDeployment");
  EXPECT_EQ(request.parent(), "organisations/acme/products/pr");
  EXPECT_EQ(request.product_deployment().environment(), products_v1::ProductDeployment::DEV);
  EXPECT_EQ(request.product_deployment().owner(), "qa@acme.example");
  // Nobody typed the billing account: it is the one the fixture gives the product. The gateway is
  // switched on without a question too, and the project id is left unset.
  EXPECT_EQ(request.product_deployment().billing_account(), "billingAccounts/01A2B3");
  EXPECT_TRUE(request.product_deployment().gateway_enabled());
  EXPECT_TRUE(request.product_deployment().google_project_id().empty());

  // Deployments named up front: no table, no question.
  ScriptedConsole silent("");
  options.console = &silent.console;
  options.named = {"second"};
  // A named choice goes by display name, project id or index, and this entry had only its resource
  // name so far.
  listed[1].set_display_name("second");
  chosen = SelectProductDeployments(ctx_, "organisations/acme/products/pr", options, listed);
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].name(), "second");
  EXPECT_EQ(silent.Output(), "");
  // Left in place, the name would be looked up in the empty list below and the question would not
  // be asked.
  options.named.clear();

  // No deployments: "n" ends with the error naming the product.
  ScriptedConsole declined("n\n");
  // With nothing to choose from, the question is whether to create a deployment, and "n" turns
  // that into an error.
  options.console = &declined.console;
  chosen = SelectProductDeployments(ctx_, "organisations/acme/products/empty", options, {});
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().Text(),
            "product organisations/acme/products/empty has no deployments. Create a new product "
            "deployment before generating a key.");
}

TEST_F(Deploy, KeysAreWrittenOwnerOnlyAndNeverShown) {
  getkey::GetKeyOptions options;
  options.product = *resource::NewProductArg(workspace_, "acme.pr");
  options.products_client = products_;
  options.operations_client = products_.get();
  options.service_account_name = "vyra-deployer";
  options.service_account_domain = "iam.example";
  options.create_timing = NoWait();
  // Picks Development twice and then Odd, whose project id cannot be used.
  ScriptedConsole console("0,0,1\n");
  options.console = &console.console;
  // Debug output is switched on because the key must not show up there either.
  console.console.SetDebug(true);
  // Unlike a deploy, the run succeeds although Odd gets no key; that is only reported in the
  // output.
  Error error = getkey::RunGetKey(ctx_, options);
  ASSERT_FALSE(error) << error.Text() << console.Output();

  const std::string key_file = workspace_.root_dir + "/acme/build/pr/key-acme-pr-dev.json";
  struct stat status {};
  ASSERT_EQ(stat(key_file.c_str(), &status), 0);
  // The mask drops the file type and leaves the permission bits: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string key = ReadFile(key_file);
  // An empty string is found in any text, so the search for the key in the output needs a key that
  // is not empty.
  ASSERT_FALSE(key.empty());
  // Two keys for the deployment chosen twice; the second one is on disk.
  EXPECT_EQ(RequestsTo("GenerateProductDeploymentServiceAccountKey").size(), 2u);
  const std::string out = console.Output();
  // The first 40 characters are enough to catch a key that was printed only in part.
  EXPECT_EQ(out.find(key.substr(0, 40)), std::string::npos) << "the key was shown";
  EXPECT_NE(out.find("Retrieved Token: vyra-deployer@acme-pr-dev.iam.example\n"), std::string::npos)
      << out;
  // The variable names the key by its absolute path.
  EXPECT_NE(out.find("GOOGLE_APPLICATION_CREDENTIALS=" + key_file + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("No key for deployment Odd"), std::string::npos);
  EXPECT_NE(out.find("The keys expire after 7 days."), std::string::npos);
  // Each file left in the directory has to start with "key-", so a temporary file left behind
  // under another name would fail here.
  for (const auto& entry : fs::directory_iterator(workspace_.root_dir + "/acme/build/pr")) {
    EXPECT_EQ(entry.path().filename().string().rfind("key-", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace vyra::deploy
