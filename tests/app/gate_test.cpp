/*
 * Drives the SSH key check and the pre-run gate against a temporary home folder, a config built
 * from it and a scripted console. The key tests set the stored date, call the check with a fixed
 * instant as "now", and compare the returned error, the key file, the stored date and the printed
 * text. The steps of one test share the fixture, so each builds on the key and output left before
 * it. The last test calls the gate itself in lite mode and reads its effect from the context
 * metadata.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/root.h"
#include "settings/config.h"
#include "sshkeys/keys.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"

namespace vyra::app {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A host key in the form the pinned known_hosts line carries.
constexpr char kHostKey[] = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHostKey=";

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = settings::NewConfig("1.0.0", FixedEnvironment({{"HOME", home_.path()}}),
                                      system_clock::now());
    // The result is moved out only after this check, because config_ is dereferenced by each later
    // call of Check.
    ASSERT_TRUE(config.ok()) << config.error().Text();
    config_ = std::move(*config);
    options_ = {home_.path(), "source.example.test", kHostKey,
                "https://source.example.test/user/ssh_keys"};
  }

  Error Check(system_clock::time_point now) {
    return SshKeysRequiredCheck(false, *config_, console_.console, options_, now);
  }

  testing::TempDir home_;
  std::unique_ptr<settings::Cfg> config_;
  testing::ScriptedConsole console_;
  login::GitOptions options_;
};

TEST_F(GateTest, KeyCheckMakesAKeyOnceAndReplacesItWhenItsDateHasPassed) {
  const system_clock::time_point now = system_clock::time_point(seconds(1800000000));

  // No date yet: a key is made, shown, and the command stops.
  Error first = Check(now);
  EXPECT_EQ(first.Text(), "complete the registration and try again");
  EXPECT_EQ(config_->SshKeysExpireAt(), sshkeys::KeyExpiryDate(21, now));
  std::string key = testing::ReadFile(home_.Join(".ssh/vyra_build.pub"));
  EXPECT_NE(console_.Output().find(key), std::string::npos);

  // The key is in place and its date not passed, even at the very second.
  console_.out.str("");
  ASSERT_FALSE(config_->SetSshKeysExpireAt(1800000000));
  EXPECT_FALSE(Check(now));
  EXPECT_EQ(console_.Output(), "");
  EXPECT_EQ(testing::ReadFile(home_.Join(".ssh/vyra_build.pub")), key);

  // A key deleted by the user is made again while its date is ahead.
  std::remove(home_.Join(".ssh/vyra_build").c_str());
  EXPECT_EQ(Check(now).Text(), "complete the registration and try again");
  // A missing key must not be reported as an expired one, although the command stops with the same
  // error.
  EXPECT_EQ(console_.Output().find("expired"), std::string::npos);
  // Read again because the step above made a new pair; the last comparison needs the newest key to
  // prove a replacement.
  key = testing::ReadFile(home_.Join(".ssh/vyra_build.pub"));

  // A second past the date: warned and replaced.
  console_.out.str("");
  ASSERT_FALSE(config_->SetSshKeysExpireAt(1799999999));
  EXPECT_EQ(Check(now).Text(), "complete the registration and try again");
  // rfind with position 0 matches only at the start, so the warning has to come before the new key
  // is shown.
  EXPECT_EQ(console_.Output().rfind(" WARNING  Your SSH keys have expired.\n", 0), 0u)
      << console_.Output();
  EXPECT_NE(testing::ReadFile(home_.Join(".ssh/vyra_build.pub")), key);
}

TEST_F(GateTest, AFailedKeyKeepsTheShortDate) {
  const system_clock::time_point now = system_clock::time_point(seconds(1800000000));
  // An .ssh that is a file: no key can be made.
  testing::WriteFile(home_.Join(".ssh"), "not a folder");
  EXPECT_TRUE(Check(now).failed());
  // A failure still stores a date, built with 7 instead of the 21 that follows a key made
  // successfully.
  EXPECT_EQ(config_->SshKeysExpireAt(), sshkeys::KeyExpiryDate(7, now));
}

TEST_F(GateTest, LiteModeOnlyAttachesTheBearerEntry) {
  ASSERT_FALSE(config_->SetIdentityToken("h.p.s"));
  testing::ScriptedConsole console;
  cmdutil::Factory factory =
      cmdutil::New(*config_, {}, console.console, settings::BuildSettings{},
                   FixedEnvironment({{"HOME", home_.path()}}), home_.path(), "vyra");
  factory.lite = true;
  ProcessFlags flags;
  flags.debug = true;
  Command command;
  command.use = "clear";
  Context ctx;
  Error error = PreRunGate(factory, flags, command, {"acme.pr.resources.users.v1"}, ctx);
  ASSERT_FALSE(error) << error.Text();
  ASSERT_EQ(ctx.metadata.size(), 1u);
  EXPECT_EQ(ctx.metadata[0].first, "authorization");
  EXPECT_EQ(ctx.metadata[0].second, "Bearer h.p.s");
  EXPECT_TRUE(console.console.Debug());
  EXPECT_EQ(console.Output(), "");
  // The key check would have stored a date even on failure, so 0 shows that lite mode skipped it.
  EXPECT_EQ(config_->SshKeysExpireAt(), 0);
  EXPECT_FALSE(testing::ReadFile(home_.Join(".vyra.yaml")).find("neuron") != std::string::npos);

  ASSERT_FALSE(config_->SetIdentityToken(""));
  Context empty;
  ASSERT_FALSE(PreRunGate(factory, flags, command, {}, empty));
  // An empty identity token is no error here: the entry is still added, with nothing after the
  // space.
  EXPECT_EQ(empty.metadata[0].second, "Bearer ");
}

}  // namespace
}  // namespace vyra::app
