// add writes kickstarter files into the workspace, asking before it replaces
// files the builder changed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/emulator_control.h"
#include "e2e/signed_in.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// The four templates make up the proto kickstarter. Their names, contents and order are repeated
// in Kickstarter() and kWritten, so a change here has to be made there too.
constexpr char kFixture[] = R"yaml(organisations:
  - id: acme
    products:
      - id: pr
        protocol_buffers:
          - package: acme.pr.resources.orders.v1
templates:
  proto:
    - name: orders.proto
      path: acme/define/acme/pr/resources/orders/v1
      content: "syntax = \"proto3\";\n"
    - name: buf.yaml
      path: acme/define/acme/pr/resources/orders/v1
      content: "version: v1\n"
    - name: docs/README.md
      path: acme/define/acme/pr/resources/orders/v1
      content: "# orders\n"
    - name: CHANGES.md
      path: acme/define/acme/pr/resources/orders/v1
      content: "first\n"
)yaml";

// Has to equal the path of the templates in the fixture; Folder() and the expected listings are
// built from it.
constexpr char kFolder[] = "acme/define/acme/pr/resources/orders/v1";

// What the kickstarter holds, file by file, relative to the definition's
// folder.
const std::map<std::string, std::string>& Kickstarter() {
  static const std::map<std::string, std::string> files = {
      {"orders.proto", "syntax = \"proto3\";\n"},
      {"buf.yaml", "version: v1\n"},
      {"docs/README.md", "# orders\n"},
      {"CHANGES.md", "first\n"},
  };
  return files;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += std::string(" ● ") + kFolder + "/" + name + "\n";
  return text;
}

// The files appear in the order of the fixture, not sorted as the map in Kickstarter() would give
// them. This constant is built before the tests run, from kFolder, which is a compile-time
// constant and therefore ready by then.
const std::string kWritten =
    Listed({"orders.proto", "buf.yaml", "docs/README.md", "CHANGES.md"}) +
    "  HINT   The above files have been added to your proto directory, but have not yet been "
    "committed.\n"
    "         Make the necessary changes to the files, and commit them before running the `vyra "
    "define acme.pr.resources.orders.v1` command\n";

class Add : public SignedIn {
 protected:
  Add() : SignedIn({"--fixture", FixtureFile("add.yaml", kFixture)}) {}

  void SetUp() override { MakeAndRegisterKey(); }

  std::string Folder() const { return vyra_.home() + "/vyra.build/" + kFolder; }

  // The flags follow the package, and input becomes the program's standard input. An empty input
  // leaves any question without an answer, which makes the run fail.
  ProcessResult RunAdd(const std::vector<std::string>& flags, const std::string& input) {
    std::vector<std::string> args = {"add", "acme.pr.resources.orders.v1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vyra_.Run(args, input);
  }

  // Every file under the definition's folder with its content.
  std::map<std::string, std::string> Files() const {
    // A missing folder gives an empty map; without that check the directory iterator would throw.
    // Keys are relative and use forward slashes, so the result can be compared directly with
    // Kickstarter().
    std::map<std::string, std::string> files;
    if (!fs::exists(Folder())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(Folder())) {
      // Folders such as docs are walked into but not recorded; only their files count.
      if (!entry.is_regular_file()) continue;
      files[fs::relative(entry.path(), Folder()).generic_string()] =
          ReadFile(entry.path().string());
    }
    return files;
  }
};

TEST_F(Add, FilesNewOrUnchangedAreWrittenWithoutAQuestion) {
  // The answer "1" picks the proto kickstarter from the menu.
  ProcessResult first = RunAdd({}, "1\n");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // Compares the complete output, so a question about replacing files would fail here as well.
  EXPECT_EQ(first.out,
            "  INPUT   Select the kickstarter to add:\n"
            "  1) 1. Proto kickstarter\n"
            "  2) 2. Server kickstarter\n"
            "  3) 3. Client kickstarter\n"
            "  4) 4. Console kickstarter (Preview)\n"
            "  5) 5. Script jobs kickstarter (Alpha)\n"
            "  6) 6. RShiny kickstarter (Coming soon)\n"
            "  7) 7. Streamlit kickstarter (Coming soon)\n"
            "  8) 8. Excel kickstarter (Coming soon)\n"
            "Type a number from 1 to 8: \n" +
                kWritten);
  EXPECT_EQ(Files(), Kickstarter());

  // Again, one file gone: the rest are the kickstarter's own, so nothing is
  // asked (closed input would fail any question).
  fs::remove(Folder() + "/CHANGES.md");
  ProcessResult again = RunAdd({"--kickstarter", "proto"}, "");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, kWritten);
  EXPECT_EQ(Files(), Kickstarter());
}

// Two files edited, one as the kickstarter has it, one missing: only the
// edited ones are listed, and the answer decides for all four.
TEST_F(Add, EditedFilesAreReplacedOnlyWhenTheBuilderSaysSo) {
  // CHANGES.md is left out to be the missing file, and docs/README.md carries the kickstarter's
  // own text, so neither may appear in the question.
  const std::map<std::string, std::string> edited = {
      {"orders.proto", "syntax = \"proto3\";\nmessage Order {}\n"},
      {"buf.yaml", "version: v2\n"},
      {"docs/README.md", "# orders\n"},
  };
  const std::string question =
      " WARNING  These files have changed and the kickstarter would replace them:\n"
      "          acme/define/acme/pr/resources/orders/v1/orders.proto\n"
      "          acme/define/acme/pr/resources/orders/v1/buf.yaml\n"
      "  INPUT   Replace them? (y|n): ";
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    int exit_code;
    std::string out;
    std::map<std::string, std::string> files;
  };
  // Refusing is a normal end with exit code 0, while a closed input is an error with exit code 1;
  // both leave the edited files alone and do not add CHANGES.md. On agreement all four files end
  // up as the kickstarter has them. With --yes the program prints the "y" itself, whereas an
  // answer read from standard input is not echoed, so only a line feed follows the question.
  for (const Case& c : std::vector<Case>{
           {{},
            "n\n",
            0,
            question + "\n INFO  Nothing was changed: no files were written.\n",
            edited},
           {{},
            "",
            1,
            question +
                "\n  ERROR   no answer to \"Replace them? (y|n):\": standard input is closed\n",
            edited},
           {{}, "y\n", 0, question + "\n" + kWritten, Kickstarter()},
           {{"--yes"}, "", 0, question + "y\n" + kWritten, Kickstarter()},
       }) {
    SCOPED_TRACE(c.input + (c.flags.empty() ? "" : " " + c.flags.front()));
    // Each case must start from the same edited files, as an earlier one may have replaced them.
    // Removing a folder that does not exist is no error, which the first pass relies on.
    fs::remove_all(Folder());
    for (const auto& [name, content] : edited) {
      // Uses the parent of each file, so that docs exists before README.md is written into it.
      fs::create_directories(fs::path(Folder() + "/" + name).parent_path());
      WriteFile(Folder() + "/" + name, content);
    }
    std::vector<std::string> flags = {"--kickstarter", "proto"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    ProcessResult result = RunAdd(flags, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(Files(), c.files);
  }
}

TEST_F(Add, TheKickstarterNamedByFlagIsTheOneAdded) {
  EmulatorControl control(emulator_);
  // Kickstarter names are case-sensitive. The input "1" would answer the menu, so a program that
  // fell back to asking would succeed and be noticed.
  ProcessResult unknown = RunAdd({"--kickstarter", "Proto"}, "1\n");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out,
            "  ERROR   unknown kickstarter \"Proto\": known are proto, server, client, console, "
            "script-job, rshiny, streamlit, excel\n");
  // The name has to be rejected before any kickstarter is requested; other requests may still
  // appear in the log.
  const emulator::v1::RequestLog log = control.Requests();
  for (const auto& request : log.requests()) {
    EXPECT_EQ(request.method().find("Kickstarter"), std::string::npos) << request.method();
  }
  EXPECT_FALSE(fs::exists(vyra_.home() + "/vyra.build/acme"));

  // Only the language is asked; the menu of kickstarters is not.
  ProcessResult server = RunAdd({"--kickstarter", "server"}, "2\n");
  ASSERT_EQ(server.exit_code, 0) << server.out << server.err;
  // A reverse search limited to position 0 tests for a prefix: any text before the language
  // question, such as the kickstarter menu, gives npos instead of 0.
  EXPECT_EQ(server.out.rfind("  INPUT   Select a programming language:\n"
                             "  1) Go\n"
                             "  2) Python\n",
                             0),
            0U)
      << server.out;
  // The rejected run above added nothing to these counts, so exactly one request comes from the
  // server run.
  EXPECT_EQ(control.Count("GenerateServerKickstarter"), 1);
  EXPECT_EQ(control.Count("GenerateProtoKickstarter"), 0);

  ProcessResult help = vyra_.Run({"add", "--help"});
  EXPECT_NE(help.out.find("      --kickstarter string   Add this kickstarter without asking which "
                          "(proto, server, client, console, script-job, rshiny, streamlit, "
                          "excel)\n"),
            std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace vyra::testing
