// The build command against the emulator: microservice builds with their
// release tags and Dockerfiles, product builds, documentation builds, and the
// failures a builder meets.
#include "cmd/build/build.h"

#include <filesystem>

#include "cmd/release_fixture.h"
#include "re2/re2.h"
#include "resource/path.h"

namespace vyra::build {
namespace {

namespace fs = std::filesystem;
namespace dbd_v1 = platform::dbd_v1;
namespace products_v1 = platform::products_v1;
using testing::ScriptedConsole;
using testing::TempDir;
using testing::WriteFile;

// The first entry gets its last number raised, whatever follows it: 1.2.9 becomes 1.2.10 although
// 1.3.0 is also listed. A listed version also outranks the id, so 0.0.0 gives 0.0.1 even for v3.
// Only an empty list falls back to the id, where v12 starts at 12.0.0.
TEST(NextNeuronVersion, TheFirstListedVersionDecides) {
  struct Case {
    std::vector<std::string> listed;
    std::string dashed_id;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"1.2.9", "1.3.0"}, "resources-users-v1", "1.2.10"},
           {{"0.0.0"}, "resources-users-v3", "0.0.1"},
           {{}, "resources-users-v1", "1.0.0"},
           {{}, "services-billing-v12", "12.0.0"},
       }) {
    auto version = NextNeuronVersion(c.listed, c.dashed_id);
    ASSERT_TRUE(version.ok()) << version.error().Text();
    EXPECT_EQ(*version, c.expected);
  }
  // A listed version that does not parse is an error; it is not treated like an empty list.
  EXPECT_FALSE(NextNeuronVersion({"v1.0.0"}, "resources-users-v1").ok());
  EXPECT_FALSE(NextNeuronVersion({""}, "resources-users-v1").ok());
}

TEST(DockerfileLocations, DepthFirstInByteOrderOfNames) {
  TempDir dir;
  // The name must match exactly, so neither file under docs counts and ./docs is missing from the
  // result.
  for (const char* file : {"Dockerfile", "worker/Dockerfile", "api/Dockerfile", "api/v2/Dockerfile",
                           "api-gw/Dockerfile", "Api/Dockerfile", "docs/dockerfile",
                           "docs/Dockerfile.dev", "deep/a/b/c/Dockerfile"}) {
    fs::create_directories(fs::path(dir.Join(file)).parent_path());
    WriteFile(dir.Join(file), "FROM scratch\n");
  }
  // Upper case sorts before lower case, so ./Api comes before the top
  // Dockerfile. A folder named Dockerfile is not a Dockerfile, and links to
  // folders are not walked into.
  fs::create_directories(dir.Join("odd/Dockerfile"));
  // api holds a Dockerfile, so walking into the link would add ./link to the list.
  fs::create_directory_symlink(dir.Join("api"), dir.Join("link"));
  // Names are ordered within each folder, not as whole paths. The api subtree is finished before
  // api-gw begins, whereas sorting the full strings would put ./api-gw before ./api/v2, since '-'
  // comes before '/' in byte order.
  EXPECT_EQ(DockerfileLocations(dir.path()),
            (std::vector<std::string>{"./Api", ".", "./api", "./api/v2", "./api-gw", "./deep/a/b/c",
                                      "./worker"}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(DockerfileLocations(dir.Join("missing")).empty());
}

// Wraps the microservice and product builds so that tests differ only in path, console and async
// mode. Both use NoWait() for their timing.
class Build : public testing::ReleaseTest {
 protected:
  Error RunNeuron(const std::string& path, ScriptedConsole& console) {
    // As the command does: the argument is parsed into its canonical form.
    auto parsed = resource::ParsePath(path);
    // EXPECT is used because ASSERT returns without a value and cannot compile in a function that
    // returns Error.
    EXPECT_TRUE(parsed.ok());
    auto neuron = resource::NewNeuronArg(workspace_, parsed->Path());
    EXPECT_TRUE(neuron.ok());
    BuildOptions options;
    options.cfg = cfg_.get();
    options.neuron = *neuron;
    options.products_client = products_;
    options.dbd_client = dbd_;
    options.console = &console.console;
    options.repo_access = access();
    options.cloud_console_url = "https://cloud.example";
    options.timing = NoWait();
    return RunBuild(ctx_, options);
  }

  // The products client is passed twice, shared for product calls and as a raw pointer for
  // following operations, so the fixture must hold it for the whole run.
  Error RunProduct(ScriptedConsole& console, bool async = false) {
    BuildProductOptions options;
    options.cfg = cfg_.get();
    options.product = *resource::NewProductArg(workspace_, "acme.pr");
    options.products_client = products_;
    options.ops_client = products_.get();
    options.console = &console.console;
    options.repo_access = access();
    options.async = async;
    options.timing = NoWait();
    return RunBuildProduct(ctx_, options);
  }

  std::string OrdersDir() const { return BuildDir() + "/resources/orders/v1"; }

  // Defines acme.pr.resources.orders.v1 as the platform would have it.
  static std::string FixtureWithOrders(const std::string& version = "2.4.0") {
    // `version` belongs to the product and is what product builds count up from. Microservice
    // builds number themselves: with the product at 2.4.0 the first one below is still 1.0.0.
    return "operation_polls: 2\norganisations:\n  - id: acme\n    google_project_id: acme-org\n"
           "    products:\n      - id: pr\n        google_project_id: acme-pr\n        version: " +
           version +
           "\n        protocol_buffers:\n          - package: acme.pr.resources.orders.v1\n";
  }
};

TEST_F(Build, AMicroserviceIsTaggedOnBothRepositoriesAndBuiltPerDockerfile) {
  Start(FixtureWithOrders());
  // Three Dockerfiles lead to three images. The go.mod has no replace lines, since those would
  // stop the build.
  for (const char* file : {"Dockerfile", "api/Dockerfile", "worker/Dockerfile", "go.mod"}) {
    fs::create_directories(fs::path(OrdersDir() + "/" + file).parent_path());
    WriteFile(OrdersDir() + "/" + file, std::string(file) == "go.mod"
                                            ? "module acme.example/orders\n\ngo 1.21\n"
                                            : "FROM scratch\n");
  }
  Git(BuildDir(), {"add", "."});
  // The test commits without pushing. A branch ahead of its remote can be built, while one that is
  // behind is refused in the next test.
  Git(BuildDir(), {"commit", "-q", "-m", "orders"});

  // No answers are scripted, so a microservice build that can go ahead must not ask anything.
  ScriptedConsole first("");
  Error error = RunNeuron("acme.pr.resources-orders-v1", first);
  ASSERT_FALSE(error) << error.Text() << first.Output();
  const std::string out = first.Output();
  EXPECT_NE(out.find(" INFO  Found 3 Dockerfile(s) in the directory.\n       Vyra Build will now "
                     "build a separate Docker Image for each Dockerfile.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Your build logs can be seen at: "
                     "https://cloud.example/cloud-build/builds?project=acme-pr\n"),
            std::string::npos)
      << out;
  // The success line carries the platform's last progress message.
  EXPECT_NE(out.find(" SUCCESS  Build complete\n"), std::string::npos) << out;

  // The tag joins the dashed id, the version and seven random characters. Nothing is listed yet
  // and the id ends in v1, hence 1.0.0. The tag is captured because its random part cannot be
  // predicted and the same tag is looked up on the definitions repository.
  std::string tag;
  ASSERT_TRUE(RE2::PartialMatch(RemoteTags("product.pr"),
                                R"((acme\.pr\.resources-orders-v1\.1\.0\.0\.[a-z0-9]{7})\n)", &tag))
      << RemoteTags("product.pr");
  EXPECT_NE(RemoteTags("proto").find(tag + "\n"), std::string::npos) << RemoteTags("proto");
  auto request = LastRequest<dbd_v1::RunBuildRequest>("RunBuild");
  EXPECT_EQ(request.proto_package(), "acme.pr.resources.orders.v1");
  // Each hash comes from its own repository: commit_sha is the tagged commit of the product's
  // build repository, proto_commit_sha that of the definitions repository.
  EXPECT_EQ(request.commit_sha(), RemoteTagCommit("product.pr", tag));
  EXPECT_EQ(request.proto_commit_sha(), RemoteTagCommit("proto", tag));
  // Paths are relative to the microservice's folder, with "." for the one at its top, in the order
  // DockerfileLocations gives.
  EXPECT_EQ(std::vector<std::string>(request.dockerfile_paths().begin(),
                                     request.dockerfile_paths().end()),
            (std::vector<std::string>{".", "./api", "./worker"}));

  // The platform now lists 1.0.0, so the next build makes 1.0.1.
  ScriptedConsole second("");
  error = RunNeuron("acme.pr.resources.orders.v1", second);
  ASSERT_FALSE(error) << error.Text() << second.Output();
  EXPECT_TRUE(RE2::PartialMatch(RemoteTags("product.pr"),
                                R"(acme\.pr\.resources-orders-v1\.1\.0\.1\.[a-z0-9]{7}\n)"));
}

// Meets three refusals in turn within one workspace: no definition, replace lines in go.mod, and a
// branch behind its remote.
TEST_F(Build, RefusalsStopBeforeAnyTag) {
  Start(FixtureWithOrders());
  // No definition: the caller turns this into the define question.
  ScriptedConsole undefined("");
  Error error = RunNeuron("acme.pr.resources.nothing.v1", undefined);
  EXPECT_EQ(error.Text(), "protocol buffer not found");
  EXPECT_NE(
      undefined.Output().find(" WARNING  No definition exists for "
                              "organisations/acme/products/pr/neurons/resources-nothing-v1.\n"),
      std::string::npos)
      << undefined.Output();

  // replace lines in go.mod are listed and refused.
  fs::create_directories(OrdersDir());
  // One entry points at a local folder and one at another module with versions. The listing below
  // shows only the two sides, so v1.0.0 and v1.1.0 do not appear in it.
  WriteFile(OrdersDir() + "/go.mod",
            "module acme.example/orders\n\nreplace example.com/a => ../a\n"
            "replace example.com/b v1.0.0 => example.com/c v1.1.0\n");
  ScriptedConsole replaced("");
  error = RunNeuron("acme.pr.resources.orders.v1", replaced);
  EXPECT_EQ(error.Text(),
            "`replace` entries are not allowed in your go.mod (" + OrdersDir() + "/go.mod) file");
  const std::string out = replaced.Output();
  EXPECT_NE(out.find("Please remove / comment out the following before running `vyra build "
                     "acme.pr.resources.orders.v1`\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" ● example.com/a 👉 ../a\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" ● example.com/b 👉 example.com/c\n"), std::string::npos) << out;
  // Without this the next run would have two reasons to fail, and the check for the outdated
  // branch would depend on which is tested first.
  fs::remove(OrdersDir() + "/go.mod");

  // The build repository is behind its remote after a fetch.
  FallBehind(BuildDir());
  ScriptedConsole behind("");
  error = RunNeuron("acme.pr.resources.orders.v1", behind);
  EXPECT_EQ(error.Text(), "local branch not up to date");
  EXPECT_NE(behind.Output().find("Make sure to pull changes in " + BuildDir() + " and resolve"),
            std::string::npos)
      << behind.Output();

  // Checked once at the end, which covers all three refusals: a tag or request left by an earlier
  // run would still be here.
  EXPECT_EQ(RemoteTags("product.pr"), "");
  EXPECT_EQ(RemoteTags("proto"), "");
  EXPECT_TRUE(RequestsTo("RunBuild").empty());
}

TEST_F(Build, AFailedPlatformBuildIsTheError) {
  Start(FixtureWithOrders());
  // The fault is set on the operation's result, so the message arrives while the build is being
  // followed.
  SetFaults([](emulator::Faults& faults) {
    faults.set_operation_error_method("RunBuild");
    faults.set_operation_error_message("step 2 of 3: image build \x1b[31mfailed");
  });
  ScriptedConsole console("");
  Error error = RunNeuron("acme.pr.resources.orders.v1", console);
  ASSERT_TRUE(error);
  // Control characters from the platform never reach the terminal.
  EXPECT_EQ(error.Text().find('\x1b'), std::string::npos);
  // Only the part before the escape sequence is compared, which leaves open how the control
  // character is taken out.
  EXPECT_NE(error.Text().find("image build"), std::string::npos) << error.Text();
}

TEST_F(Build, AProductVersionIsTaggedUpdatedAndFollowed) {
  Start(FixtureWithOrders("2.4.0"));
  ScriptedConsole console("");
  Error error = RunProduct(console);
  ASSERT_FALSE(error) << error.Text() << console.Output();
  const std::string out = console.Output();
  EXPECT_NE(out.find(" SUCCESS  Initialised build!\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" SUCCESS  Validated build parameters!\n"), std::string::npos);
  EXPECT_NE(out.find(" SUCCESS  Version 2.4.1 built for acme.pr\n"), std::string::npos) << out;
  // Full equality shows that this is the only tag and that a product tag, unlike a microservice's,
  // has no random ending. Both repositories get the same name, 2.4.0 raised to 2.4.1.
  EXPECT_EQ(RemoteTags("product.pr"), "acme.pr.2.4.1\n");
  EXPECT_EQ(RemoteTags("proto"), "acme.pr.2.4.1\n");
  auto update = LastRequest<products_v1::UpdateProductRequest>("UpdateProduct");
  EXPECT_EQ(update.product().name(), "organisations/acme/products/pr");
  EXPECT_EQ(update.product().version(), "2.4.1");
  // The mask names version alone, so the update asks for no other field of the product to change.
  EXPECT_EQ(std::vector<std::string>(update.update_mask().paths().begin(),
                                     update.update_mask().paths().end()),
            std::vector<std::string>{"version"});
  // A run that is not async follows the operation, which shows up as GetOperation requests.
  EXPECT_FALSE(RequestsTo("GetOperation").empty());
}

TEST_F(Build, AnExistingProductTagAsksBeforeGoingOn) {
  Start(FixtureWithOrders("2.4.0"));
  // The tag is pushed and then deleted locally, so it exists on the remote alone. A check of local
  // tags would miss it and the question would not be asked.
  Git(BuildDir(), {"tag", "acme.pr.2.4.1"});
  Git(BuildDir(), {"push", "-q", "origin", "acme.pr.2.4.1"});
  Git(BuildDir(), {"tag", "-d", "acme.pr.2.4.1"});

  ScriptedConsole declined("n\n");
  // Declining is a normal end, not an error: the run warns, and no update is sent.
  ASSERT_FALSE(RunProduct(declined));
  EXPECT_NE(declined.Output().find(" WARNING  Version 2.4.1 already exists.\n"), std::string::npos)
      << declined.Output();
  EXPECT_NE(declined.Output().find("Bump to version 2.4.2 and continue (y|n)?: "),
            std::string::npos);
  EXPECT_NE(declined.Output().find(" WARNING  Aborting operation\n"), std::string::npos);
  EXPECT_TRUE(RequestsTo("UpdateProduct").empty());

  ScriptedConsole accepted("y\n");
  Error error = RunProduct(accepted, /*async=*/true);
  ASSERT_FALSE(error) << error.Text() << accepted.Output();
  // The platform now has 2.4.1 tagged but still records 2.4.0, so the accepted bump goes one
  // further, to 2.4.2. The remote keeps only the tag this test pushed.
  EXPECT_EQ(LastRequest<products_v1::UpdateProductRequest>("UpdateProduct").product().version(),
            "2.4.2");
  EXPECT_EQ(RemoteTags("product.pr"), "acme.pr.2.4.1\n");
  EXPECT_EQ(RemoteTags("proto"), "");
  // In async mode the run ends with the operation's name and never polls.
  EXPECT_NE(accepted.Output().find(" SUCCESS  Launched Update in async mode.\n"), std::string::npos)
      << accepted.Output();
  EXPECT_TRUE(RE2::PartialMatch(accepted.Output(),
                                R"( see long-running operation operations/\w+ to monitor state\n)"))
      << accepted.Output();
  EXPECT_TRUE(RequestsTo("GetOperation").empty());
}

TEST_F(Build, ProductLookupsAndVersionsAreCheckedFirst) {
  // The platform itself holds a version that cannot be parsed, so there is nothing to count up
  // from and the run fails at validation, before tagging.
  Start(FixtureWithOrders("not-a-version"));
  ScriptedConsole invalid("");
  Error error = RunProduct(invalid);
  ASSERT_TRUE(error);
  EXPECT_NE(invalid.Output().find("  ERROR   Validating build parameters...\n"), std::string::npos)
      << invalid.Output();
  EXPECT_EQ(RemoteTags("product.pr"), "");

  // Console and product are left out here because the loop below sets them for each case.
  BuildProductOptions options;
  options.cfg = cfg_.get();
  options.products_client = products_;
  options.ops_client = products_.get();
  options.repo_access = access();
  // The first case names an unknown organisation, the second an unknown product in a known one,
  // and each gets its own advice. The first text starts at the colon, leaving what comes before it
  // unchecked.
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"nosuch.pr", ": please verify you have selected the correct organisation"},
           {"acme.zz",
            "organisations/acme/products/zz not found: please verify you have specified the "
            "correct product"}}) {
    ScriptedConsole console("");
    options.console = &console.console;
    // Building the argument succeeds for names the platform does not know, so the lookup inside
    // the run is what fails.
    options.product = *resource::NewProductArg(workspace_, path);
    error = RunBuildProduct(ctx_, options);
    ASSERT_TRUE(error) << path;
    EXPECT_NE(error.Text().find(text), std::string::npos) << error.Text();
  }
}

TEST_F(Build, DocumentationIsSyncedThenDeployed) {
  Start(FixtureWithOrders());
  BuildDocsOptions options;
  options.product = *resource::NewProductArg(workspace_, "acme.pr");
  options.products_client = products_;
  options.gen_client = gen_;
  options.ops_client = products_.get();
  options.timing = NoWait();
  ScriptedConsole console("");
  options.console = &console.console;
  Error error = runBuildDocs(ctx_, options);
  ASSERT_FALSE(error) << error.Text();
  // The exact output also pins the order: sync, update, then deployment.
  EXPECT_EQ(console.Output(),
            " SUCCESS  Synced product documentation\n"
            " SUCCESS  Updated organisations/acme/products/pr\n"
            " SUCCESS  Deployed documentation for organisations/acme/products/pr\n");

  // A failed sync is the error, and nothing is deployed.
  emulator_->ClearRequests();
  SetFaults([](emulator::Faults& faults) {
    faults.set_operation_error_method("UpdateProduct");
    faults.set_operation_error_message("guides missing");
  });
  ScriptedConsole failed("");
  // The other options are reused unchanged, so the injected fault is all that separates this run
  // from the successful one.
  options.console = &failed.console;
  error = runBuildDocs(ctx_, options);
  EXPECT_EQ(error.Text(), "guides missing");
  // This holds only because the recorded requests were cleared first; the successful run above did
  // send a deployment.
  EXPECT_TRUE(RequestsTo("DeployProductDocumentation").empty());
}

}  // namespace
}  // namespace vyra::build
