// The env file: quoting that a shell reads back exactly, and the settings of
// every endpoint the emulator serves.

#include "emulator/env_file.h"

#include <gtest/gtest.h>

#include "emulator/emulator_client.h"
#include "support/run_process.h"

namespace vyra::emulator::testing {
namespace {

// Puts each value through EnvText into a file, lets /bin/sh source that file and print the
// variable, then compares the output. The shell's own parser is the judge, so the test does not
// depend on a particular quoting style.
TEST(EnvFileTest, ShellReadsBackEveryValue) {
  // The values go from text a shell takes as it stands to a blank, a single quote, and $,
  // backticks and double quotes, which a shell would act on if they were left bare.
  const std::string values[] = {
      "127.0.0.1:4443",   "/tmp/plain/ca.pem",           "/tmp/with space/ca.pem",
      "/tmp/it's/ca.pem", "/tmp/$HOME/`x`/\"q\"/ca.pem",
  };
  ::vyra::testing::TempDir dir;
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    std::string text = EnvText(EnvSettings("127.0.0.1:1", value));
    ::vyra::testing::WriteFile(dir.Join("env"), text);
    // The word sh fills $0, so the path arrives as $1 and is not pasted into the script. printf %s
    // adds no newline, so the output can be compared with the value exactly.
    auto result = ::vyra::testing::RunProcess(
        {"/bin/sh", "-c", ". \"$1\" && printf %s \"$VYRA_CA_FILE\"", "sh", dir.Join("env")}, {},
        "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, value) << text;
  }
  EXPECT_EQ(ShellQuote("127.0.0.1:4443"), "127.0.0.1:4443");
  EXPECT_EQ(ShellQuote(""), "''");
}

TEST(EnvFileTest, EmulatorWritesWhatItReports) {
  ::vyra::testing::TempDir dir;
  EmulatorOptions options;
  // The blank in the folder name forces quoting of the paths below it, which is why the CA line is
  // expected in single quotes further down.
  options.data_dir = dir.Join("my data");
  auto started = Emulator::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& emulator = **started;
  EXPECT_EQ(::vyra::testing::ReadFile(dir.Join("my data/env")), emulator.EnvText());
  auto vars = emulator.EnvVars();
  // The count is exact, so adding or removing a setting in the emulator means changing it here
  // too.
  EXPECT_EQ(vars.size(), 20u);
  EXPECT_EQ(vars.at("VYRA_GENLITE_HOST"), emulator.host());
  EXPECT_EQ(vars.at("VYRA_CA_FILE"), dir.Join("my data/ca.pem"));
  EXPECT_EQ(emulator.ca_file(), dir.Join("my data/ca.pem"));
  EXPECT_NE(emulator.EnvText().find("export VYRA_CA_FILE='" + dir.Join("my data/ca.pem") + "'"),
            std::string::npos);
  // It carries the client secrets.
  EXPECT_EQ(::vyra::testing::FileMode(dir.Join("my data/env")), 0600u);
  auto env = ReadRunningEnv(dir.Join("my data"));
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_EQ(*env, emulator.EnvText());
  emulator.Stop();
  // The same call that returned the text above must fail once Stop has returned, although the data
  // folder is still there.
  EXPECT_FALSE(ReadRunningEnv(dir.Join("my data")).ok());
}

// An empty text passes, so a caller has to check the length as well.
bool AllOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

TEST(EnvFileTest, WebSettingsPointAtTheHttpsPortAndNameBothClients) {
  ::vyra::testing::TempDir dir;
  EmulatorOptions options;
  options.data_dir = dir.path();
  auto started = Emulator::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& emulator = **started;
  auto vars = emulator.EnvVars();

  std::string web = "https://127.0.0.1:" + std::to_string(emulator.http_port());
  EXPECT_NE(emulator.http_port(), emulator.grpc_port());
  EXPECT_EQ(emulator.web_url(), web);
  for (const char* name :
       {"VYRA_GOOGLE_ACCOUNTS_URL", "VYRA_GOOGLE_TOKEN_URL", "VYRA_GOOGLE_ISSUER",
        "VYRA_CLI_WEB_URL", "VYRA_PUBLIC_WEBSITE_URL", "VYRA_CSR_WEB_URL"}) {
    // vars is a local copy, and operator[] gives an empty string for a name that is absent. A
    // setting that is missing therefore fails the comparison instead of throwing.
    EXPECT_EQ(vars[name], web) << name;
  }
  EXPECT_EQ(vars["VYRA_LOOPBACK_CLIENT_ID"], emulator.loopback_client().id);
  EXPECT_EQ(vars["VYRA_LOOPBACK_CLIENT_SECRET"], emulator.loopback_client().secret);
  EXPECT_EQ(vars["VYRA_CODEPAGE_CLIENT_ID"], emulator.code_page_client().id);
  EXPECT_EQ(vars["VYRA_CODEPAGE_CLIENT_SECRET"], emulator.code_page_client().secret);
  EXPECT_NE(vars["VYRA_LOOPBACK_CLIENT_ID"], vars["VYRA_CODEPAGE_CLIENT_ID"]);
  EXPECT_NE(vars["VYRA_LOOPBACK_CLIENT_SECRET"], vars["VYRA_CODEPAGE_CLIENT_SECRET"]);

  // The shapes the accounts service gives its clients: "<12 digits>-<32
  // lowercase letters and digits>.apps.googleusercontent.com" and a
  // 35-character secret.
  for (const char* name : {"VYRA_LOOPBACK_CLIENT_ID", "VYRA_CODEPAGE_CLIENT_ID"}) {
    std::string_view id = vars[name];
    // 12 digits, a dash, 32 characters and the 27 of the suffix make 72, and the suffix starts at
    // 12 + 1 + 32 = 45. The assertion stops the test before a shorter id is indexed or cut.
    ASSERT_EQ(id.size(), 72u) << id;
    EXPECT_TRUE(AllOf(id.substr(0, 12), "0123456789")) << id;
    EXPECT_EQ(id[12], '-') << id;
    EXPECT_TRUE(AllOf(id.substr(13, 32), "abcdefghijklmnopqrstuvwxyz0123456789")) << id;
    EXPECT_EQ(id.substr(45), ".apps.googleusercontent.com") << id;
  }
  // The ids were found to differ above, so with equal digits and an equal suffix the difference
  // must lie in the 32 characters after the dash.
  EXPECT_EQ(vars["VYRA_LOOPBACK_CLIENT_ID"].substr(0, 12),
            vars["VYRA_CODEPAGE_CLIENT_ID"].substr(0, 12));
  for (const char* name : {"VYRA_LOOPBACK_CLIENT_SECRET", "VYRA_CODEPAGE_CLIENT_SECRET"}) {
    EXPECT_EQ(vars[name].size(), 35u) << vars[name];
    EXPECT_EQ(vars[name].rfind("GOCSPX-", 0), 0u) << vars[name];
  }
  // Looks for the whole line including its newline, so a value that is only the beginning of the
  // written one does not match.
  for (const auto& [name, value] : vars) {
    EXPECT_NE(emulator.EnvText().find("export " + name + "=" + ShellQuote(value) + "\n"),
              std::string::npos)
        << name;
  }

  // A second start makes new clients.
  ::vyra::testing::TempDir other_dir;
  options.data_dir = other_dir.path();
  auto other = Emulator::Start(options);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_NE((*other)->loopback_client().secret, emulator.loopback_client().secret);
}

}  // namespace
}  // namespace vyra::emulator::testing
