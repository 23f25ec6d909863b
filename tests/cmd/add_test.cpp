// The add command's menu and the request each kickstarter sends.
#include "cmd/add/add.h"

#include <filesystem>

#include "cmd/platform_fixture.h"
#include "platform/clients.h"

namespace vyra::add {
namespace {

namespace fs = std::filesystem;
namespace templates_v1 = platform::templates_v1;
using testing::ScriptedConsole;
using testing::WriteFile;

// Runs the whole add command in-process against the emulator. The kickstarter and any language or
// framework are chosen by the scripted answers, so each test steers the command as a person at the
// terminal would.
class Add : public testing::PlatformTest {
 protected:
  void SetUp() override { StartPlatform("", false); }

  // Hands the console back through `used` because the output is read after the command returns.
  // The fixture keeps ownership, so the caller must not delete the pointer.
  Error Run(const std::string& input, ScriptedConsole*& used) {
    consoles_.push_back(std::make_unique<ScriptedConsole>(input));
    used = consoles_.back().get();
    AddOptions options;
    options.cfg = cfg_.get();
    options.templates_client = templates_;
    // The argument uses the dashed id, resources-users-v1, while the requests checked below carry
    // the dotted package acme.pr.resources.users.v1. The result is dereferenced unchecked, so this
    // path has to parse.
    options.proto = *resource::NewProtoArg(workspace_, "acme.pr.resources-users-v1");
    options.dbd_client = dbd_;
    options.products_client = products_;
    options.console = &used->console;
    options.root_dir = workspace_.root_dir;
    options.dashboard_domain = "dashboards.example";
    return RunAddCmd(ctx_, options);
  }

  // Held by pointer so that a console keeps its address when a later Run makes the vector grow; a
  // test may hold two of them at once.
  std::vector<std::unique_ptr<ScriptedConsole>> consoles_;
};

TEST(AddMenu, EightKickstartersInTheirNumberedOrder) {
  std::vector<std::string> labels;
  for (const auto& [label, run] : AddKickstarterMap()) labels.push_back(label);
  // Comparing whole vectors pins the count, the wording and the iteration order together.
  EXPECT_EQ(labels,
            (std::vector<std::string>{
                "1. Proto kickstarter", "2. Server kickstarter", "3. Client kickstarter",
                "4. Console kickstarter (Preview)", "5. Script jobs kickstarter (Alpha)",
                "6. RShiny kickstarter (Coming soon)", "7. Streamlit kickstarter (Coming soon)",
                "8. Excel kickstarter (Coming soon)"}));
}

// --kickstarter takes one name for each entry of the menu, in its order.
TEST(AddMenu, EveryKickstarterHasAName) {
  // Only the labels are compared here; the short names themselves are not pinned by this test.
  std::vector<std::string> labels;
  for (const auto& [name, label] : KickstarterNames()) labels.push_back(label);
  std::vector<std::string> menu;
  for (const auto& [label, run] : AddKickstarterMap()) menu.push_back(label);
  EXPECT_EQ(labels, menu);
}

TEST_F(Add, EachKickstarterSendsItsFields) {
  struct Case {
    std::string input;  // the menu number, then the language where asked
    std::string method;
    std::string fields;  // the request in text format
  };
  const std::string package = "proto_package: \"acme.pr.resources.users.v1\"";
  // Answers are numbered per menu: 1 means GOLANG for the client but R_PROJECT for script jobs.
  // The input "4\n1\n1\n" picks the console kickstarter, then GOLANG, then VUE. Inputs with a
  // single number belong to kickstarters that ask nothing further.
  for (const Case& c : std::vector<Case>{
           {"1\n", "GenerateProtoKickstarter", package},
           {"2\n2\n", "GenerateServerKickstarter", package + " programming_language: PYTHON"},
           {"3\n1\n", "GenerateClientKickstarter", package + " programming_language: GOLANG"},
           {"4\n1\n1\n", "GenerateConsoleKickstarter",
            package + " backend_programming_language: GOLANG frontend_framework: VUE"},
           {"5\n1\n", "GenerateScriptJobKickstarter", package + " programming_language: R_PROJECT"},
           {"6\n", "GenerateRShinyKickstarter",
            package + " dashboard_domain_uri: \"dashboards.example\""},
           {"7\n", "GenerateStreamlitKickstarter",
            package + " dashboard_domain_uri: \"dashboards.example\""},
           {"8\n", "GenerateExcelKickstarter", package},
       }) {
    ScriptedConsole* console = nullptr;
    Error error = Run(c.input, console);
    ASSERT_FALSE(error) << c.method << ": " << error.Text() << console->Output();
    // The emulator gathers requests over the whole test, so the last one for the method is the one
    // this case sent.
    auto requests = RequestsTo(c.method);
    ASSERT_FALSE(requests.empty()) << c.method;
    // Text format puts each field on a line of its own. The trailing newline is trimmed and the
    // inner ones become spaces, giving the single-line form of `fields`. Equality then also
    // catches a field that was set but not expected.
    std::string text = requests.back().Text();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    EXPECT_EQ(text, c.fields) << c.method;
    EXPECT_NE(console->Output().find(" ● "), std::string::npos) << console->Output();
    // These four report a plain directory and the other four the proto directory. Neither phrase
    // contains the other, so a swapped message fails the check.
    bool plain_directory =
        c.method == "GenerateServerKickstarter" || c.method == "GenerateClientKickstarter" ||
        c.method == "GenerateConsoleKickstarter" || c.method == "GenerateScriptJobKickstarter";
    EXPECT_NE(console->Output().find(plain_directory ? "added to your directory"
                                                     : "added to your proto directory"),
              std::string::npos)
        << c.method;
  }
}

TEST_F(Add, AGoServerIsMadeAroundTheMethodsAlreadyWritten) {
  ScriptedConsole* fresh = nullptr;
  ASSERT_FALSE(Run("2\n1\n", fresh));
  EXPECT_NE(fresh->Output().find("Generating new kickstarter files"), std::string::npos);
  EXPECT_TRUE(
      LastRequest<templates_v1::GenerateServerKickstarterRequest>("GenerateServerKickstarter")
          .existing_methods()
          .empty());

  // The folder the command looks in: one level for each part of the package below the product's
  // build folder.
  const std::string dir = workspace_.root_dir + "/acme/build/pr/resources/users/v1";
  fs::create_directories(dir);
  WriteFile(dir + "/methods.go", "package main\n\nfunc (s *Server) GetUser() {}\n");
  ScriptedConsole* known = nullptr;
  ASSERT_FALSE(Run("2\n1\n", known));
  // The file travels byte for byte, package line and final newline included, not as a list of
  // method names.
  EXPECT_EQ(LastRequest<templates_v1::GenerateServerKickstarterRequest>("GenerateServerKickstarter")
                .existing_methods(),
            "package main\n\nfunc (s *Server) GetUser() {}\n");
  EXPECT_EQ(known->Output().find("Generating new kickstarter files"), std::string::npos);
}

// An answer holding one file that would land outside the microservice's
// folders, or in a .git folder, writes none of its files, even in the server
// kickstarter, which otherwise passes over files it cannot write.
struct HostileCase {
  std::string input;  // the menu number, then the language where asked
  // The key under `templates` in the platform fixture, choosing which kickstarter's answer holds
  // the files.
  std::string kind;
  // Lines of YAML spliced into that list, so their indentation must match the neighbouring
  // entries.
  std::string hostile;
};

class HostileKickstarter : public Add, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // Replaces the start in Add, because the platform's fixture depends on the parameter. The
  // harmless first.proto comes before the hostile entry, so a command that checked and wrote file
  // by file would leave it behind.
  void SetUp() override {
    StartPlatform(
        "organisations:\n  - id: acme\n    products:\n      - id: pr\n"
        "        protocol_buffers:\n          - package: acme.pr.resources.users.v1\n"
        "templates:\n  " +
            GetParam().kind +
            ":\n"
            "      - name: first.proto\n        path: acme/define/acme/pr/resources/users/v1\n"
            "        content: ok\n" +
            GetParam().hostile +
            // Passed over by the server kickstarter, refused by the others:
            // either way after the hostile file has refused the answer.
            "      - name: empty.txt\n        path: acme/build/pr/resources/users/v1\n"
            "        content: \"\"\n",
        false);
  }
};

TEST_P(HostileKickstarter, WritesNothingWhenOneFileIsRefused) {
  ScriptedConsole* console = nullptr;
  Error error = Run(GetParam().input, console);
  ASSERT_TRUE(error) << console->Output();
  EXPECT_NE(error.Text().find("refusing to write"), std::string::npos) << error.Text();
  EXPECT_EQ(console->Output().find(" ● "), std::string::npos) << console->Output();
  // first.proto would have landed under this folder, so its absence shows that the harmless file
  // was held back too.
  EXPECT_FALSE(fs::exists(workspace_.root_dir + "/acme"));
  EXPECT_FALSE(fs::exists(workspace_.root_dir + "/../outside"));
}

// The paths leave the root through "..", enter a .git folder, or stay inside the workspace but in
// another microservice's folder: resources/other/v1 instead of resources/users/v1. The server
// appears with both languages.
INSTANTIATE_TEST_SUITE_P(
    Add, HostileKickstarter,
    ::testing::Values(
        HostileCase{"1\n", "proto",
                    "      - name: x.proto\n        path: ../outside\n        content: x\n"},
        HostileCase{"2\n1\n", "server",
                    "      - name: x.go\n        path: ../outside\n        content: x\n"},
        HostileCase{"2\n2\n", "server",
                    "      - name: config\n        path: acme/build/pr/.git\n        content: x\n"},
        HostileCase{"3\n1\n", "client",
                    "      - name: x.go\n        path: acme/build/pr/resources/other/v1\n"
                    "        content: x\n"}));

}  // namespace
}  // namespace vyra::add
