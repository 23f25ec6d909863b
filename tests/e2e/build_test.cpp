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

// The emulator starts with the product at version 2.4.0, from which the expected 2.4.1 follows. No
// key is made here, because one test needs a home without a valid sign-in; the others call
// MakeAndRegisterKey() themselves before their first command.
class Cycle : public SignedIn {
 protected:
  Cycle() : SignedIn({"--fixture", FixtureFile("cycle.yaml", kFixture)}) {}

  std::string Root() const { return vyra_.home() + "/vyra.build"; }
};

// Each step feeds the next: the fetched repositories receive the new definition, its commit is
// what the release tags, and the committed Dockerfiles are what the microservice build finds. The
// steps cannot be reordered or run alone.
TEST_F(Cycle, DefineThenBuildTheMicroserviceTheProductAndItsDocumentation) {
  MakeAndRegisterKey();
  // The organisation's name fetches the definitions repository, and the product's name below
  // fetches its build repository. Both are needed, since a microservice build tags both.
  ASSERT_EQ(vyra_.Run({"get", "acme"}).exit_code, 0);
  ASSERT_EQ(vyra_.Run({"get", "acme.pr"}).exit_code, 0);

  // The definition does not exist yet, so the program asks first and "y" agrees. This run only
  // creates files; the release comes with the second define.
  ProcessResult created = vyra_.Run({"define", "acme.pr.resources.orders.v1"}, "y\n");
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  EXPECT_NE(created.out.find("Definitions created successfully!"), std::string::npos)
      << created.out;
  const std::string orders = Root() + "/acme/define/acme/pr/resources/orders/v1";
  EXPECT_TRUE(fs::exists(orders + "/orders.proto"));
  EXPECT_NE(created.out.find("`vyra define acme.pr.resources.orders.v1` command"),
            std::string::npos);

  // A release tags the last commit, so the generated files have to be committed before define runs
  // again.
  Git(Root() + "/acme/define", {"add", "."});
  Git(Root() + "/acme/define", {"commit", "-q", "-m", "orders"});
  // The package is written with dashes this time, and still has to reach the definition created
  // above under its dotted name: the output says updated, not created.
  ProcessResult released = vyra_.Run({"define", "acme.pr.resources-orders-v1"});
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_NE(released.out.find("Definitions updated successfully!"), std::string::npos)
      << released.out;

  const std::string service = Root() + "/acme/build/pr/resources/orders/v1";
  // The empty entry stands for the service folder itself, so three Dockerfiles are written,
  // matching the "Found 3" below.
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
  // Looks into the emulator's copy of the repository rather than the local clone, so a tag that
  // was made but not pushed would not be found.
  std::string build_tags = Git(emulator_.data_dir() + "/git/p/acme-org/r/product.pr", {"tag"});
  // The last seven characters differ from run to run, so the pattern captures the whole tag for
  // the comparison with the other repository.
  ASSERT_TRUE(
      RE2::PartialMatch(build_tags, R"((acme\.pr\.resources-orders-v1\.1\.0\.0\.\w{7}))", &tag))
      << build_tags;
  // The line feed closes the match, so a longer tag that merely starts the same does not count.
  EXPECT_NE(Git(emulator_.data_dir() + "/git/p/acme-org/r/proto", {"tag"}).find(tag + "\n"),
            std::string::npos);

  ProcessResult product = vyra_.Run({"build", "acme.pr"});
  ASSERT_EQ(product.exit_code, 0) << product.out << product.err;
  // Building the product raises the last part of the fixture's version, from 2.4.0 to 2.4.1.
  EXPECT_NE(product.out.find("Version 2.4.1 built for acme.pr"), std::string::npos) << product.out;

  ProcessResult launched = vyra_.Run({"build", "--async", "acme.pr"});
  ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
  // With --async the run names the operation to look at, so the check is for that name's beginning
  // and not for a finished version.
  EXPECT_NE(launched.out.find("see long-running operation operations/"), std::string::npos)
      << launched.out;

  ProcessResult docs = vyra_.Run({"build", "docs", "acme.pr"});
  ASSERT_EQ(docs.exit_code, 0) << docs.out << docs.err;
  std::size_t synced = docs.out.find("Synced product documentation");
  std::size_t updated = docs.out.find("Updated organisations/acme/products/pr");
  std::size_t deployed = docs.out.find("Deployed documentation for organisations/acme/products/pr");
  // Checking the last message alone is enough. A missing text gives npos, the largest possible
  // value, so if either earlier message were absent, one of the two comparisons below would fail.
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
  // The rows expect that no repository has been fetched, so none of them may run `vyra get` or
  // agree to the offer. Declining with "n" ends with exit code 0; a question that meets a closed
  // input ends with 1.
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
    // Joins both streams, so the check for a repeated message also catches one printed once to
    // each.
    const std::string shown = result.out + result.err;
    EXPECT_NE(shown.find(c.text), std::string::npos) << c.args.back() << "\n" << shown;
    // Searches again from one past the first match. If the text was not there at all, npos + 1
    // wraps to 0 and this search finds nothing either, so only the check above fails.
    EXPECT_EQ(shown.find(c.text, shown.find(c.text) + 1), std::string::npos)
        << c.args.back() << " shown twice\n"
        << shown;
  }
  // The offer fetches the product on "y"; the build is not retried.
  ProcessResult fetched = vyra_.Run({"build", "acme.pr.resources.users.v1"}, "y\n");
  // Has to come after the table, because the fetched repository would change the outcome of the
  // two build rows that expect it to be absent.
  EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_NE(fetched.out.find("Build repo retrieved!"), std::string::npos) << fetched.out;
}

// A release tags the last commit: what the microservice's folder holds
// besides is named before the tag is made, and the pushed tag after.
TEST_F(Cycle, AReleaseNamesWhatItsTagLeavesOutAndTheTagItPushed) {
  MakeAndRegisterKey();
  ASSERT_EQ(vyra_.Run({"get", "acme"}).exit_code, 0);
  ASSERT_EQ(vyra_.Run({"get", "acme.pr"}).exit_code, 0);
  const std::string define_repo = Root() + "/acme/define";
  // In the definitions repository the folder spells out the full package, acme/pr included; the
  // build repository further down starts at resources.
  const std::string users = define_repo + "/acme/pr/resources/users/v1";
  fs::create_directories(users);
  WriteFile(users + "/users.proto", "syntax = \"proto3\";\n");
  // Commits a first version, so that the next write to users.proto is a change to a tracked file
  // and draft.proto is an untracked one.
  Git(define_repo, {"add", "."});
  Git(define_repo, {"commit", "-q", "-m", "users"});
  // One file changed and one new under the folder; a change elsewhere in the
  // repository is none of this release's business.
  WriteFile(users + "/users.proto", "syntax = \"proto3\";\n// changed\n");
  WriteFile(users + "/draft.proto", "syntax = \"proto3\";\n");
  WriteFile(define_repo + "/README.md", "changed outside the folder\n");

  ProcessResult dirty = vyra_.Run({"define", "acme.pr.resources.users.v1"});
  ASSERT_EQ(dirty.exit_code, 0) << dirty.out << dirty.err;
  // The two files are users.proto, changed, and draft.proto, new. README.md lies outside the
  // folder and would make it three if it were counted.
  const std::string warning = " WARNING  2 files under " + users +
                              " are not committed; the release tags the last commit without them\n";
  std::string tag;
  ASSERT_TRUE(RE2::PartialMatch(Git(emulator_.data_dir() + "/git/p/acme-org/r/proto", {"tag"}),
                                R"((acme\.pr\.resources\.users\.v1\.\w{7}))", &tag));
  const std::string pushed = " INFO  Pushed tag " + tag + " to the definitions repository\n";
  // Both texts must be present before their positions are compared: a missing warning would be
  // npos, and the order check would then report the wrong problem.
  ASSERT_NE(dirty.out.find(warning), std::string::npos) << dirty.out;
  ASSERT_NE(dirty.out.find(pushed), std::string::npos) << dirty.out;
  EXPECT_LT(dirty.out.find(warning), dirty.out.find(pushed));
  EXPECT_NE(dirty.out.find("Definitions updated successfully!"), std::string::npos);

  // Stages only the acme folder. README.md stays changed, so the run without a warning also shows
  // that files elsewhere are left out of the count.
  Git(define_repo, {"add", "acme"});
  Git(define_repo, {"commit", "-q", "-m", "users done"});
  ProcessResult clean = vyra_.Run({"define", "acme.pr.resources.users.v1"});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out.find("not committed"), std::string::npos) << clean.out;
  // Compares only the fixed beginning, as the end of the tag varies with each release.
  EXPECT_NE(clean.out.find(" INFO  Pushed tag acme.pr.resources.users.v1."), std::string::npos)
      << clean.out;

  // The build counts every Dockerfile it finds, but the platform sees only
  // the committed ones: a staged and an untracked one are named.
  const std::string build_repo = Root() + "/acme/build/pr";
  const std::string service = build_repo + "/resources/users/v1";
  // All three folders are made now, but git does not record empty ones, so the first commit holds
  // just the Dockerfile and main.go of the service folder.
  for (const char* dir : {"", "/api", "/worker"}) fs::create_directories(service + dir);
  WriteFile(service + "/Dockerfile", "FROM scratch\n");
  WriteFile(service + "/main.go", "package main\n");
  Git(build_repo, {"add", "."});
  Git(build_repo, {"commit", "-q", "-m", "users service"});
  // The three uncommitted files are main.go, changed; api/Dockerfile, staged; and
  // worker/Dockerfile, untracked. The first raises the count but is missing from the list in
  // parentheses, which holds Dockerfiles only.
  WriteFile(service + "/main.go", "package main\n// changed\n");
  WriteFile(service + "/api/Dockerfile", "FROM scratch\n");
  // Staging is not committing: the file has to be reported although git already has it in its
  // index.
  Git(build_repo, {"add", "resources/users/v1/api/Dockerfile"});
  WriteFile(service + "/worker/Dockerfile", "FROM scratch\n");
  // Ignored files are no part of the count.
  WriteFile(build_repo + "/.gitignore", "*.log\n");
  // The .gitignore that hides this log is itself uncommitted, but it lies at the root of the
  // repository, outside the service folder, and so adds nothing to the count.
  WriteFile(service + "/run.log", "ignored\n");

  ProcessResult built = vyra_.Run({"build", "acme.pr.resources.users.v1"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_NE(built.out.find(" WARNING  3 files under " + service +
                           " are not committed; the release tags the last commit without them "
                           "(Dockerfiles not in that commit: api/Dockerfile, worker/Dockerfile)\n"),
            std::string::npos)
      << built.out;
  // Counts the files on disk, which is why it says 3 although the tagged commit holds only one of
  // them.
  EXPECT_NE(built.out.find("Found 3 Dockerfile(s) in the directory."), std::string::npos);
  // Overwrites the definition's tag from above; the checks that follow are about the build's tag.
  ASSERT_TRUE(RE2::PartialMatch(Git(emulator_.data_dir() + "/git/p/acme-org/r/product.pr", {"tag"}),
                                R"((acme\.pr\.resources-users-v1\.1\.0\.0\.\w{7}))", &tag));
  EXPECT_NE(Git(emulator_.data_dir() + "/git/p/acme-org/r/proto", {"tag"}).find(tag + "\n"),
            std::string::npos);
  EXPECT_NE(
      built.out.find(" INFO  Pushed tag " + tag + " to the build and definitions repositories\n"),
      std::string::npos)
      << built.out;

  // Leaves .gitignore uncommitted. Git reads it from the working folder all the same, so run.log
  // stays ignored and the next build has nothing to report.
  Git(build_repo, {"add", "resources"});
  Git(build_repo, {"commit", "-q", "-m", "users images"});
  ProcessResult rebuilt = vyra_.Run({"build", "acme.pr.resources.users.v1"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(rebuilt.out.find("not committed"), std::string::npos) << rebuilt.out;

  ProcessResult product = vyra_.Run({"build", "acme.pr"});
  ASSERT_EQ(product.exit_code, 0) << product.out << product.err;
  // A product's tag ends with its version and has no varying part, so it can be written out in
  // full here and looked up in both repositories.
  EXPECT_NE(product.out.find(
                " INFO  Pushed tag acme.pr.2.4.1 to the build and definitions repositories\n"),
            std::string::npos)
      << product.out;
  EXPECT_NE(
      Git(emulator_.data_dir() + "/git/p/acme-org/r/product.pr", {"tag"}).find("acme.pr.2.4.1\n"),
      std::string::npos);
  EXPECT_NE(Git(emulator_.data_dir() + "/git/p/acme-org/r/proto", {"tag"}).find("acme.pr.2.4.1\n"),
            std::string::npos);
}

// Flags kept for the scripts that pass them say so first, and the run goes
// on as without them.
TEST_F(Cycle, FlagsWithoutEffectAreNamedFirstAndChangeNothing) {
  MakeAndRegisterKey();
  ASSERT_EQ(vyra_.Run({"get", "acme"}).exit_code, 0);
  ASSERT_EQ(vyra_.Run({"get", "acme.pr"}).exit_code, 0);
  const std::string kService = "acme.pr.resources.users.v1";
  const std::string gen = "--gen has no effect and is ignored";
  const std::string async = "--async has no effect and is ignored";
  const std::string console = "--console has no effect and is ignored";
  // A microservice build words its note differently, because --async does have an effect when a
  // product is built.
  const std::string async_build = "--async has no effect on a microservice build and is ignored";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> warnings;
    std::string done;  // what the run prints when it went on to the end
  };
  const std::string defined = "Definitions updated successfully!";
  const std::string built = "Dockerfile(s) in the directory.";
  // The short form -a is reported under its long name. Where two flags are given, the notes are
  // expected in the order listed, --async before --console and --gen before --async. The last row
  // expects no note at all, only the operation of a build that was launched.
  for (const Case& c : std::vector<Case>{
           {{"define", "--async", kService}, {async}, defined},
           {{"define", "-a", kService}, {async}, defined},
           {{"define", "--console", kService}, {console}, defined},
           {{"define", "--async", "--console", kService}, {async, console}, defined},
           {{"define", kService}, {}, defined},
           {{"build", "--gen", kService}, {gen}, built},
           {{"build", "--async", kService}, {async_build}, built},
           {{"build", "--gen", "-a", kService}, {gen, async_build}, built},
           // Without an argument the default microservice is built.
           {{"build", "-a"}, {async_build}, built},
           {{"build", kService}, {}, built},
           {{"build", "--gen", "acme.pr"}, {gen}, "Version 2.4.1 built for acme.pr"},
           // A product build does follow --async.
           {{"build", "--async", "acme.pr"}, {}, "see long-running operation operations/"},
       }) {
    ProcessResult result = vyra_.Run(c.args);
    std::string label;
    for (const auto& arg : c.args) label += arg + " ";
    // Stops at the first failing row instead of going on, since the remaining checks need the
    // output of a completed run.
    ASSERT_EQ(result.exit_code, 0) << label << result.out << result.err;
    // Joins the expected notes into the exact start of the output. For a row without notes it
    // stays empty and the first comparison holds trivially; the search below then begins at 0 and
    // shows that no note was printed anywhere.
    std::string first;
    for (const auto& warning : c.warnings) first += " WARNING  " + warning + "\n";
    EXPECT_EQ(result.out.substr(0, first.size()), first) << label << "\n" << result.out;
    // Starts behind the expected notes, so it finds one that is repeated, misplaced or not meant
    // for these arguments.
    EXPECT_EQ(result.out.find("has no effect", first.size()), std::string::npos) << label << "\n"
                                                                                 << result.out;
    EXPECT_NE(result.out.find(c.done), std::string::npos) << label << "\n" << result.out;
  }
}

// The note on a flag comes before the sign-in is even looked at.
TEST_F(Cycle, AFlagWithoutEffectIsNamedBeforeTheSignInIsAskedFor) {
  // Expired, and issued to a client this program does not know.
  WriteFile(vyra_.home() + "/.vyra.yaml",
            "auth:\n    id_token: " + Token(R"({"aud":"stranger","exp":1000})") +
                "\n    refresh_token: r\n");
  // Neither a key nor a repository is set up, so the run could not get further than the sign-in.
  // The token's expiry of 1000 seconds after the epoch is long past.
  ProcessResult result = vyra_.Run({"define", "--console", "acme.pr.resources.users.v1"});
  EXPECT_EQ(result.exit_code, 1);
  // Matching at position 0 only proves that nothing, not even the sign-in message, was printed
  // before the note.
  EXPECT_EQ(result.out.rfind(" WARNING  --console has no effect and is ignored\n", 0), 0u)
      << result.out;
  EXPECT_NE(result.out.find("You are not logged in."), std::string::npos) << result.out;
}

// A repository that is not there yet is fetched with `vyra get`; the hint
// under the error says with which argument.
TEST_F(Cycle, AMissingRepositoryIsNamedWithTheCommandThatFetchesIt) {
  MakeAndRegisterKey();
  // Runs without any `vyra get`, so the definitions repository is absent. The hint names the
  // organisation alone, because that repository is shared by its products.
  ProcessResult define = vyra_.Run({"define", "acme.pr.resources.users.v1"});
  EXPECT_EQ(define.exit_code, 1) << define.out << define.err;
  EXPECT_NE(define.out.find("  ERROR   repo does not exist locally\n"
                            "  HINT   Run `vyra get acme` first to fetch the definitions "
                            "repository of acme\n"),
            std::string::npos)
      << define.out;

  // A deploy that builds first needs the product's build repository.
  ProcessResult deploy = vyra_.Run({"deploy", "acme.pr.resources.users.v1"}, "y\n");
  // The "y" lets the deploy go on to its build, which then misses the product's repository. The
  // hint therefore names acme.pr and not acme.
  EXPECT_EQ(deploy.exit_code, 1) << deploy.out << deploy.err;
  EXPECT_NE(deploy.out.find("  ERROR   repo does not exist locally\n"
                            "  HINT   Run `vyra get acme.pr` first to fetch the build repository "
                            "of acme.pr\n"),
            std::string::npos)
      << deploy.out;
}

}  // namespace
}  // namespace vyra::testing
