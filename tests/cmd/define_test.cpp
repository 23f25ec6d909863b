// The define command against the emulator: the question for a new
// definition, the release tag on the definitions repository, the template
// files and the release of an existing definition.
#include "cmd/define/define.h"

#include <filesystem>

#include "cmd/release_fixture.h"
#include "re2/re2.h"
#include "resource/path.h"

namespace vyra::define {
namespace {

namespace fs = std::filesystem;
namespace dbd_v1 = platform::dbd_v1;
using testing::ReadFile;
using testing::ScriptedConsole;

class Define : public testing::ReleaseTest {
 protected:
  Error Run(const std::string& package_path, ScriptedConsole& console, bool force = false) {
    // As the command does: the argument is parsed into its canonical form.
    auto parsed = resource::ParsePath(package_path);
    EXPECT_TRUE(parsed.ok());
    auto proto = resource::NewProtoArg(workspace_, parsed->Path());
    EXPECT_TRUE(proto.ok());
    DefineOptions options;
    options.products_client = products_;
    options.dbd_client = dbd_;
    options.cfg = cfg_.get();
    options.proto = *proto;
    options.console = &console.console;
    options.root_dir = workspace_.root_dir;
    options.repo_access = access();
    options.force = force;
    options.timing = NoWait();
    return RunDefine(ctx_, options);
  }

  std::string UsersDir() const { return DefineDir() + "/acme/pr/resources/orders/v1"; }
};

TEST_F(Define, ANewDefinitionIsTaggedWrittenAndThenReleased) {
  Start();
  ScriptedConsole first("y\n");
  Error error = Run("acme.pr.resources-orders-v1", first);
  ASSERT_FALSE(error) << error.Text() << first.Output();
  const std::string out = first.Output();
  EXPECT_NE(out.find("Definition does not yet exist, would you like to create it? (y|n): "),
            std::string::npos);
  EXPECT_NE(out.find(" SUCCESS  Definitions created successfully!\n"), std::string::npos) << out;
  // Nested names land in folders of their own, each file listed once.
  EXPECT_NE(out.find(" ● acme/define/acme/pr/resources/orders/v1/orders.proto\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" ● acme/define/acme/pr/resources/orders/v1/docs/README.md\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(UsersDir() + "/orders.proto").find("package acme.pr.resources.orders.v1;"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(UsersDir() + "/docs/README.md"));
  EXPECT_NE(out.find("HINT   The above files have been added to your proto directory, but have "
                     "not yet been committed.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Make the necessary changes to the files, and commit them before running the "
                     "`vyra define acme.pr.resources.orders.v1` command\n"),
            std::string::npos);

  // One tag of the package and seven random characters, pushed, on the head
  // whose hash went to the platform with allow_new and without force.
  std::string tags = RemoteTags("proto");
  std::string tag;
  ASSERT_TRUE(RE2::PartialMatch(tags, R"((acme\.pr\.resources\.orders\.v1\.[a-z0-9]{7})\n)", &tag))
      << tags;
  auto request = LastRequest<dbd_v1::RunDefineRequest>("RunDefine");
  EXPECT_EQ(request.proto_package(), "acme.pr.resources.orders.v1");
  EXPECT_EQ(request.commit_sha(), RemoteTagCommit("proto", tag));
  EXPECT_TRUE(request.allow_new());
  EXPECT_FALSE(request.force());

  // The builder commits the files; the next run asks nothing and releases.
  Git(DefineDir(), {"add", "."});
  Git(DefineDir(), {"commit", "-q", "-m", "orders"});
  ScriptedConsole second("");
  error = Run("acme.pr.resources.orders.v1", second, /*force=*/true);
  ASSERT_FALSE(error) << error.Text() << second.Output();
  EXPECT_EQ(second.Output().find("(y|n)"), std::string::npos);
  EXPECT_NE(second.Output().find(" SUCCESS  Definitions updated successfully!\n"),
            std::string::npos)
      << second.Output();
  EXPECT_NE(second.Output().find("You can view the state of the artifacts at: "
                                 "https://console.vyra.example/"),
            std::string::npos);
  request = LastRequest<dbd_v1::RunDefineRequest>("RunDefine");
  EXPECT_TRUE(request.force());
  EXPECT_EQ(request.commit_sha(), Git(DefineDir(), {"rev-parse", "HEAD"}).substr(0, 40));
}

TEST_F(Define, NoAnswerNoAndNoInputStopBeforeAnythingIsTagged) {
  Start();
  ScriptedConsole declined("n\n");
  EXPECT_FALSE(Run("acme.pr.resources.orders.v1", declined));
  EXPECT_NE(declined.Output().find("Exiting..."), std::string::npos);

  ScriptedConsole closed("");
  Error error = Run("acme.pr.resources.orders.v1", closed);
  ASSERT_TRUE(error);
  EXPECT_NE(error.Text().find("standard input is closed"), std::string::npos) << error.Text();

  EXPECT_EQ(RemoteTags("proto"), "");
  EXPECT_TRUE(RequestsTo("RunDefine").empty());
}

TEST_F(Define, FailuresShowTheMarkAndTheAdvice) {
  Start();
  // Someone else pushed meanwhile, and the builder fetched.
  FallBehind(DefineDir());
  ScriptedConsole behind("");
  Error error = Run("acme.pr.resources.users.v1", behind);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Text(), "local branch not up to date");
  EXPECT_NE(behind.Output().find("  ERROR   Initialising define for acme.pr.resources.users.v1\n"),
            std::string::npos)
      << behind.Output();
  EXPECT_NE(behind.Output().find("Make sure to pull changes in " + DefineDir() +
                                 " and resolve any potential conflicts before continuing"),
            std::string::npos);
  Git(DefineDir(), {"reset", "-q", "--hard", "origin/main"});

  // The platform's operation fails: its message is the error.
  SetFaults([](emulator::Faults& faults) {
    faults.set_operation_error_method("RunDefine");
    faults.set_operation_error_message("backwards incompatible change to field 2");
  });
  ScriptedConsole failed("");
  error = Run("acme.pr.resources.users.v1", failed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Text(), "backwards incompatible change to field 2");
  EXPECT_NE(failed.Output().find("  ERROR   "), std::string::npos) << failed.Output();

  // Without the repository there is nothing to tag.
  fs::remove_all(DefineDir());
  ScriptedConsole missing("");
  error = Run("acme.pr.resources.users.v1", missing);
  EXPECT_EQ(error.Text(), "repo does not exist locally");
  EXPECT_EQ(error.Hint(), "Run `vyra get acme` first to fetch the definitions repository of acme");
}

// A response holding one file that would land outside the definition's
// folder, in a repository's .git folder or in the program's install folder
// writes none of its files, not even the harmless one listed first.
class HostileTemplate : public Define, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileTemplate, WritesNothing) {
  Start(
      "organisations:\n  - id: acme\n    google_project_id: acme-org\n    products:\n"
      "      - id: pr\n        version: 1.0.0\ntemplates:\n  define:\n"
      "      - name: ok.proto\n        path: acme/define/acme/pr/resources/orders/v1\n"
      "        content: ok\n" +
      GetParam());
  testing::TempDir outside;
  // A link inside the root that leads out of it.
  fs::create_directory_symlink(outside.path(), workspace_.root_dir + "/escape");
  ScriptedConsole console("y\n");
  Error error = Run("acme.pr.resources.orders.v1", console);
  ASSERT_TRUE(error) << console.Output();
  EXPECT_NE(error.Text().find("refusing to write"), std::string::npos) << error.Text();
  EXPECT_FALSE(fs::exists(UsersDir() + "/ok.proto"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(console.Output().find(" ● "), std::string::npos) << console.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Define, HostileTemplate,
    ::testing::Values("      - name: x.proto\n        path: ../outside\n        content: x\n",
                      "      - name: /tmp/x.proto\n        path: \"\"\n        content: x\n",
                      "      - name: ../../x.proto\n        path: acme\n        content: x\n",
                      "      - name: x.proto\n        path: \"acme\\\\x\"\n        content: x\n",
                      "      - name: \"x\\0.proto\"\n        path: acme\n        content: x\n",
                      "      - name: x.proto\n        path: escape/inner\n        content: x\n",
                      // Inside the workspace, but not the definition's folder.
                      "      - name: x.proto\n        path: acme/define/acme/other\n"
                      "        content: x\n",
                      "      - name: vyra\n        path: cli\n        content: x\n",
                      // A repository's configuration, in the spellings file
                      // systems take for .git.
                      "      - name: config\n        path: acme/define/.git\n        content: x\n",
                      "      - name: .GIT/config\n"
                      "        path: acme/define/acme/pr/resources/orders/v1\n"
                      "        content: x\n",
                      "      - name: hooks/pre-commit\n"
                      "        path: acme/define/acme/pr/resources/orders/v1/.git.\n"
                      "        content: x\n"));

}  // namespace
}  // namespace vyra::define
