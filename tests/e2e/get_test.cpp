/*
 * Runs `vyra get` as a user would and checks the exit status, the printed text and the files left
 * in the home folder. Most tests sign in first and then create an SSH key, registering it only
 * where the fetch has to get past the git host's login. They often run the command twice, because
 * the second run shows how an existing copy or a repaired setting is treated. The last two tests
 * need no sign-in, as their arguments are refused before any fetch begins.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/emulator_process.h"
#include "e2e/signed_in.h"
#include "e2e/vyra_env.h"
#include "http/client.h"
#include "support/run_process.h"

namespace vyra::testing {
namespace {

namespace fs = std::filesystem;

// A signed-in builder beside an emulator that serves git over SSH.
class Get : public SignedIn {};

TEST_F(Get, AnOrganisationsDefinitionsAreClonedOnceAndLeftAloneAfter) {
  MakeAndRegisterKey();
  ProcessResult first = vyra_.Run({"get", "acme"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find(" SUCCESS  Definitions repo retrieved! Available at: " + Define("acme") +
                           "\n"),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(fs::exists(Define("acme") + "/README.md"));
  std::string git_config = ReadFile(Define("acme") + "/.git/config");
  // The identity goes into the clone's own config, so commits made there carry the builder's
  // address whatever the global git settings say. The match includes tabs and order.
  EXPECT_NE(git_config.find("[user]\n\tname = builder\n\temail = builder@acme.example\n"),
            std::string::npos)
      << git_config;
  // The whole log is compared, so the go command must have been given exactly these arguments,
  // with the organisation's domain after "go.protobuf.".
  EXPECT_EQ(ReadFile(vyra_.home() + "/go.log"), "env -w GOPRIVATE=go.protobuf.acme.example\n");
  // Nobody fetched the common definitions yet, so a hint says how.
  EXPECT_NE(first.out.find("Are you making use of Google protocol buffers?\n"), std::string::npos);
  EXPECT_NE(first.out.find("Run `vyra get google` to download a local copy\n"), std::string::npos);

  // An untracked file is the marker: a second run that cloned afresh or cleaned the folder would
  // lose it.
  WriteFile(Define("acme") + "/mine.txt", "local work");
  ProcessResult second = vyra_.Run({"get", "acme"});
  // An existing copy is a warning, not a failure, so scripts can repeat the command.
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find(" WARNING  The repo already exists locally at: " + Define("acme")),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Pull the repo using Git from your IDE or terminal instead of the "
                            "Vyra CLI to address potential conflicts."),
            std::string::npos);
  EXPECT_EQ(ReadFile(Define("acme") + "/mine.txt"), "local work");
}

TEST_F(Get, AProductOrMicroserviceFetchesTheProductsBuildRepository) {
  MakeAndRegisterKey();
  const std::string build = vyra_.home() + "/vyra.build/acme/build/pr";
  ProcessResult product = vyra_.Run({"get", "acme.pr"});
  ASSERT_EQ(product.exit_code, 0) << product.out << product.err;
  EXPECT_NE(product.out.find(" SUCCESS  Build repo retrieved! Available at: " + build + "\n"),
            std::string::npos)
      << product.out;
  EXPECT_TRUE(fs::exists(build + "/.git"));

  // A microservice has no repository of its own. Its first two parts, acme and pr, lead to the
  // build/pr folder fetched above, which is why this run finds a copy already there.
  ProcessResult neuron = vyra_.Run({"get", "acme.pr.resources.users.v1"});
  ASSERT_EQ(neuron.exit_code, 0) << neuron.out << neuron.err;
  EXPECT_NE(neuron.out.find("The repo already exists locally at: " + build), std::string::npos)
      << neuron.out;

  // acme.zz is accepted as a product's name and fails only because no such product exists, unlike
  // acme.nosuch below, which is refused as an argument.
  ProcessResult unknown = vyra_.Run({"get", "acme.zz"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.out.find(" does not exist: contact your administrator if a new product needs "
                             "to be created"),
            std::string::npos)
      << unknown.out;
}

TEST_F(Get, AnUnknownOrganisationAsksToCheckTheName) {
  // Registration is not needed: the run is expected to stop at the organisation's name, not at the
  // SSH login.
  MakeKey();
  ProcessResult result = vyra_.Run({"get", "nosuchorg"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find(": please verify you have selected the correct Organisation"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(fs::exists(Define("nosuchorg")));
}

TEST_F(Get, AMissingHostKeyIsRepairedAndTheNextRunSucceeds) {
  MakeAndRegisterKey();
  const std::string known_hosts = vyra_.home() + "/.ssh/known_hosts";
  const std::string pinned = ReadFile(known_hosts);
  // Emptying the file makes the host unknown, which is a different case from a host whose recorded
  // key differs.
  WriteFile(known_hosts, "");

  ProcessResult failed = vyra_.Run({"get", "acme"});
  // The run that repairs the file still fails and does not retry by itself; the builder has to run
  // it again.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.out.find("ssh: handshake failed: knownhosts: key is unknown"), std::string::npos)
      << failed.out;
  EXPECT_NE(failed.out.find("Your SSH known hosts have been updated. Please try again."),
            std::string::npos)
      << failed.out;
  // Equality with the saved text shows that the repair restores the same entry, with nothing added
  // or duplicated.
  EXPECT_EQ(ReadFile(known_hosts), pinned);
  EXPECT_FALSE(fs::exists(Define("acme")));

  ProcessResult again = vyra_.Run({"get", "acme"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(fs::exists(Define("acme") + "/README.md"));
}

// The counterpart of the repair above: an unknown host may be recorded, but a recorded key that no
// longer matches must stay untouched, or the warning would vanish on the next run.
TEST_F(Get, AChangedHostKeyIsWarnedAboutAndNothingIsRewritten) {
  MakeAndRegisterKey();
  const std::string known_hosts = vyra_.home() + "/.ssh/known_hosts";
  std::string pinned = ReadFile(known_hosts);
  // Another ECDSA P-256 key in place of the host's: what a host in the middle
  // would present.
  const std::string host_key = emulator_.settings().at("VYRA_CSR_HOST_KEY");
  const auto at = pinned.find(host_key);
  ASSERT_NE(at, std::string::npos) << pinned;
  const std::string other_file = vyra_.home() + "/other_host_key";
  // The empty -N gives the key no passphrase, so ssh-keygen does not stop to ask for one.
  ProcessResult made = RunProcess(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", other_file},
      {{"PATH", "/usr/bin:/bin"}}, "");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string other = ReadFile(other_file + ".pub");
  // A public key file reads "type key comment". The first cut drops everything up to the first
  // space, the second drops what follows the next one, leaving just the key text.
  other = other.substr(other.find(' ') + 1);
  other = other.substr(0, other.find(' '));
  std::string tampered = pinned;
  // Only the key text is swapped; the host name and key type around it stay, so the entry still
  // applies to this host and gives a mismatch instead of an unknown key.
  tampered.replace(at, host_key.size(), other);
  WriteFile(known_hosts, tampered);
  const std::string config = ReadFile(vyra_.home() + "/.ssh/config");

  ProcessResult failed = vyra_.Run({"get", "acme"});
  EXPECT_EQ(failed.exit_code, 1);
  // The text stops at the colon after the path, leaving the position within the file open.
  EXPECT_NE(failed.out.find("ssh: handshake failed: knownhosts: key mismatch (expected key in " +
                            known_hosts + ":"),
            std::string::npos)
      << failed.out;
  EXPECT_NE(failed.out.find(" WARNING  The host key of the source repositories has changed: this "
                            "may be an attack on your connection."),
            std::string::npos)
      << failed.out;
  // Registering the builder's key again would not help here, so that page must not be offered.
  EXPECT_EQ(failed.out.find("/user/ssh_keys"), std::string::npos) << failed.out;
  EXPECT_EQ(failed.out.find("known hosts have been updated"), std::string::npos) << failed.out;
  EXPECT_EQ(ReadFile(known_hosts), tampered);
  EXPECT_EQ(ReadFile(vyra_.home() + "/.ssh/config"), config);
  EXPECT_FALSE(fs::exists(Define("acme")));
}

TEST_F(Get, AnUnregisteredKeyShowsTheRegistrationAgain) {
  MakeKey();
  ProcessResult refused = vyra_.Run({"get", "acme"});
  EXPECT_EQ(refused.exit_code, 1);
  // Host key failures begin with the same words; the registration page checked next is what sets
  // this case apart.
  EXPECT_NE(refused.out.find("ssh: handshake failed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("/user/ssh_keys"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(Define("acme")));
}

TEST_F(Get, TheCommonDefinitionsComeOverPublicHttpsAndArePulledLater) {
  // The key is not registered: these definitions need none.
  MakeKey();
  ProcessResult first = vyra_.Run({"get", "google"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find(" SUCCESS  Definitions retrieved! These are available at: " +
                           Define("google") + "\n"),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(fs::exists(Define("google") + "/google/api/annotations.proto"));

  // Unlike an organisation's repository, an existing copy is no cause for a warning here: the run
  // updates it and reports success again.
  ProcessResult second = vyra_.Run({"get", "google"});
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Definitions retrieved!"), std::string::npos);

  // A file git does not track blocks the update, and the message has to name it so the builder can
  // find it.
  WriteFile(Define("google") + "/stray.txt", "x");
  ProcessResult untracked = vyra_.Run({"get", "google"});
  EXPECT_NE(untracked.out.find("Add files to version control or delete files before performing "
                               "operation"),
            std::string::npos)
      << untracked.out;
  EXPECT_NE(untracked.out.find("stray.txt"), std::string::npos);
}

TEST_F(Get, AFailedGoRegistrationOnlyWarns) {
  MakeAndRegisterKey();
  // Makes the go command exit with status 1. The clone is usable without the GOPRIVATE setting, so
  // the run still succeeds.
  vyra_.env()["GO_EXIT"] = "1";
  ProcessResult result = vyra_.Run({"get", "acme"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Failed to append go.protobuf.acme.example to GOPRIVATE. Please ensure "
                            "you set GOPRIVATE accordingly"),
            std::string::npos)
      << result.out;
}

TEST(GetCommand, TakesExactlyOneArgument) {
  VyraRun vyra;
  // One case on each side of the limit: no argument and two.
  for (const auto& args :
       {std::vector<std::string>{"get"}, std::vector<std::string>{"get", "acme", "other"}}) {
    ProcessResult result = vyra.Run(args);
    EXPECT_NE(result.exit_code, 0);
    // No fetch may have started, not even for the valid first argument "acme".
    EXPECT_EQ(result.out.find("Retrieving"), std::string::npos) << result.out;
  }
}

TEST(GetCommand, ArgumentsThatNameNothingToFetchAreRefused) {
  VyraRun vyra;
  // The second has five parts, just like acme.pr.resources.users.v1, so counting the dots is not
  // enough to accept an argument.
  for (const std::string arg : {"acme.nosuch", "a.b.c.d.e"}) {
    ProcessResult result = vyra.Run({"get", arg});
    EXPECT_EQ(result.exit_code, 1) << arg;
    // The whole output is compared, so nothing else, such as a request to sign in, may be printed.
    EXPECT_EQ(result.out, "  ERROR   get cannot fetch \"" + arg +
                              "\": give an organisation (acme), a product (acme.pr) or a "
                              "microservice (acme.pr.resources.users.v1)\n");
  }
  // No folder may be made for the first part of "a.b.c.d.e" before the argument is refused.
  EXPECT_FALSE(fs::exists(vyra.home() + "/vyra.build/a"));
}

}  // namespace
}  // namespace vyra::testing
