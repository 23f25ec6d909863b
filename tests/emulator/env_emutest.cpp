// The env file: quoting that a shell reads back exactly.

#include "emulator/env_file.h"

#include <gtest/gtest.h>

#include "emulator/emulator_client.h"
#include "support/run_process.h"

namespace vyra::emulator::testing {
namespace {

TEST(EnvFileTest, ShellReadsBackEveryValue) {
  const std::string values[] = {
      "127.0.0.1:4443",   "/tmp/plain/ca.pem",           "/tmp/with space/ca.pem",
      "/tmp/it's/ca.pem", "/tmp/$HOME/`x`/\"q\"/ca.pem",
  };
  ::vyra::testing::TempDir dir;
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    std::string text = EnvText(EnvSettings("127.0.0.1:1", value));
    ::vyra::testing::WriteFile(dir.Join("env"), text);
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
  options.data_dir = dir.Join("my data");
  auto started = Emulator::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& emulator = **started;
  EXPECT_EQ(::vyra::testing::ReadFile(dir.Join("my data/env")), emulator.EnvText());
  auto vars = emulator.EnvVars();
  EXPECT_EQ(vars.size(), 6u);
  EXPECT_EQ(vars.at("VYRA_GENLITE_HOST"), emulator.host());
  EXPECT_EQ(vars.at("VYRA_CA_FILE"), dir.Join("my data/ca.pem"));
  EXPECT_EQ(emulator.ca_file(), dir.Join("my data/ca.pem"));
  EXPECT_NE(emulator.EnvText().find("export VYRA_CA_FILE='" + dir.Join("my data/ca.pem") + "'"),
            std::string::npos);
  auto env = ReadRunningEnv(dir.Join("my data"));
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_EQ(*env, emulator.EnvText());
  emulator.Stop();
  EXPECT_FALSE(ReadRunningEnv(dir.Join("my data")).ok());
}

}  // namespace
}  // namespace vyra::emulator::testing
