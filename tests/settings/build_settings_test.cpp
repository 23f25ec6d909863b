/*
 * Checks how settings are put together from the build's defaults and environment variables, and
 * how they are described with secrets hidden. One table ties each variable to the member it fills,
 * and the tests loop over it to compare loaded values with expected ones. FixedEnvironment
 * supplies the variables, so each case states its own input. Service hosts are treated apart,
 * because loading can fill in a deployment hash and add a port.
 */
#include "settings/build_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "settings/build_defaults.h"

namespace vyra::settings {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// Every setting with the member it fills, in the order they are described.
const std::vector<std::pair<std::string, std::string BuildSettings::*>>& Members() {
  // Pointers to members let one loop read the matching field of any settings object through
  // settings.*member. A new setting needs a row in the right place: the size is compared with the
  // build's defaults, and the description test compares names position by position.
  static const std::vector<std::pair<std::string, std::string BuildSettings::*>> kMembers = {
      {"VYRA_VERSION", &BuildSettings::version},
      {"VYRA_DEPLOYMENT_HASH", &BuildSettings::deployment_hash},
      {"VYRA_DBD_HOST", &BuildSettings::dbd_host},
      {"VYRA_PRODUCTS_HOST", &BuildSettings::products_host},
      {"VYRA_GEN_HOST", &BuildSettings::gen_host},
      {"VYRA_GENLITE_HOST", &BuildSettings::genlite_host},
      {"VYRA_TEMPLATES_HOST", &BuildSettings::templates_host},
      {"VYRA_CA_FILE", &BuildSettings::ca_file},
      {"VYRA_GOOGLE_ACCOUNTS_URL", &BuildSettings::google_accounts_url},
      {"VYRA_GOOGLE_TOKEN_URL", &BuildSettings::google_token_url},
      {"VYRA_GOOGLE_ISSUER", &BuildSettings::google_issuer},
      {"VYRA_LOOPBACK_CLIENT_ID", &BuildSettings::loopback_client_id},
      {"VYRA_LOOPBACK_CLIENT_SECRET", &BuildSettings::loopback_client_secret},
      {"VYRA_CODEPAGE_CLIENT_ID", &BuildSettings::codepage_client_id},
      {"VYRA_CODEPAGE_CLIENT_SECRET", &BuildSettings::codepage_client_secret},
      {"VYRA_CLI_WEB_URL", &BuildSettings::cli_web_url},
      {"VYRA_PUBLIC_WEBSITE_URL", &BuildSettings::public_website_url},
      {"VYRA_CSR_SSH_HOST", &BuildSettings::csr_ssh_host},
      {"VYRA_CSR_HOST_KEY", &BuildSettings::csr_host_key},
      {"VYRA_CSR_WEB_URL", &BuildSettings::csr_web_url},
      {"VYRA_CONSOLE_URL", &BuildSettings::console_url},
      {"VYRA_CLOUD_CONSOLE_URL", &BuildSettings::cloud_console_url},
      {"VYRA_STORAGE_API_URL", &BuildSettings::storage_api_url},
      {"VYRA_STORAGE_DOWNLOAD_URL", &BuildSettings::storage_download_url},
      {"VYRA_RELEASE_BUCKET", &BuildSettings::release_bucket},
      {"VYRA_RELEASE_PUBLIC_KEY", &BuildSettings::release_public_key},
      {"VYRA_GOOGLEAPIS_REPO_URL", &BuildSettings::googleapis_repo_url},
      {"VYRA_PLATFORM_MODULE_DOMAIN", &BuildSettings::platform_module_domain},
      {"VYRA_PLATFORM_DOMAIN", &BuildSettings::platform_domain},
      {"VYRA_TFVARS_DOCS_URL", &BuildSettings::tfvars_docs_url},
      {"VYRA_DASHBOARD_DOMAIN", &BuildSettings::dashboard_domain},
      {"VYRA_SERVICE_ACCOUNT_NAME", &BuildSettings::service_account_name},
      {"VYRA_SERVICE_ACCOUNT_DOMAIN", &BuildSettings::service_account_domain},
  };
  return kMembers;
}

// Tells the tests which values loading may change. A host missing from this list would be expected
// without its port and compared with the raw default.
bool IsServiceHost(std::string_view name) {
  return name == "VYRA_DBD_HOST" || name == "VYRA_PRODUCTS_HOST" || name == "VYRA_GEN_HOST" ||
         name == "VYRA_GENLITE_HOST" || name == "VYRA_TEMPLATES_HOST";
}

// With no variables set, the literal hosts show both loading steps at once: the hash inside the
// name and the port at the end.
TEST(BuildSettingsTest, DefaultsComeFromTheBuild) {
  BuildSettings settings = LoadBuildSettings(FixedEnvironment({}));
  EXPECT_EQ(settings.version, "4.0.266");
  EXPECT_EQ(settings.deployment_hash, "d7f3a91");
  EXPECT_EQ(settings.dbd_host, "dbd-d7f3a91.os.vyra.build:443");
  EXPECT_EQ(settings.products_host, "products-d7f3a91.os.vyra.build:443");
  EXPECT_EQ(settings.gen_host, "gen-d7f3a91.os.vyra.build:443");
  EXPECT_EQ(settings.genlite_host, "gen.cl.vyra.build:443");
  EXPECT_EQ(settings.templates_host, "templates-d7f3a91.os.vyra.build:443");
  EXPECT_EQ(settings.ca_file, "");
  EXPECT_EQ(settings.loopback_client_secret, "");

  // Everything that is not a service host is the build's value as it is.
  ASSERT_EQ(std::size(kBuildDefaults), Members().size());
  for (const auto& entry : kBuildDefaults) {
    // The build's value for a host may still lack the hash or the port, so hosts are covered by
    // the literal checks above.
    if (IsServiceHost(entry.name)) continue;
    // Taking begin and end from separate calls works only because Members returns a reference to
    // one static vector; returning a copy would pair iterators of different vectors.
    auto member = std::find_if(Members().begin(), Members().end(),
                               [&](const auto& row) { return row.first == entry.name; });
    // Has to stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(member, Members().end()) << entry.name;
    EXPECT_EQ(settings.*(member->second), entry.value) << entry.name;
  }
}

TEST(BuildSettingsTest, EachVariableOverridesItsOwnSetting) {
  Values values;
  // Each value carries its variable's name, so a setting wired to the wrong member shows up as a
  // mismatch that names the variable it was really read from.
  for (const auto& [name, member] : Members()) values[name] = "from-env-" + name;
  BuildSettings settings = LoadBuildSettings(FixedEnvironment(values));
  for (const auto& [name, member] : Members()) {
    std::string expected = "from-env-" + name;
    if (IsServiceHost(name)) expected += ":443";
    EXPECT_EQ(settings.*member, expected) << name;
  }

  // One at a time, the others keep their defaults.
  for (const auto& [name, member] : Members()) {
    BuildSettings one = LoadBuildSettings(FixedEnvironment({{name, "only-this"}}));
    BuildSettings defaults = LoadBuildSettings(FixedEnvironment({}));
    // The deployment hash is the exception to independence: changing it also changes the hosts
    // built from it. For that variable only its own member is compared, and the hosts are left to
    // the placeholder test.
    for (const auto& [other_name, other_member] : Members()) {
      if (other_name == name) {
        EXPECT_EQ(one.*other_member, IsServiceHost(name) ? "only-this:443" : "only-this");
      } else if (name != "VYRA_DEPLOYMENT_HASH") {
        EXPECT_EQ(one.*other_member, defaults.*other_member) << name << " changed " << other_name;
      }
    }
  }
}

// Colons inside a bracketed IPv6 address must not be taken for a port; only one after the closing
// bracket introduces it. A host that already names a port keeps it, even when it is not the
// default.
TEST(BuildSettingsTest, ServiceHostsGetTheDefaultPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "localhost:443"},
      {"localhost:7443", "localhost:7443"},
      {"10.0.0.1", "10.0.0.1:443"},
      {"10.0.0.1:80", "10.0.0.1:80"},
      {"[::1]", "[::1]:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"[2001:db8::1]", "[2001:db8::1]:443"},
      {"[2001:db8::1]:9000", "[2001:db8::1]:9000"},
      {"api.example.com", "api.example.com:443"},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(WithDefaultPort(host), expected) << host;
    // Sends the same input through each service host's variable, to show that loading applies the
    // port rule to all of them and not just in the helper.
    for (const auto& [name, member] : Members()) {
      if (!IsServiceHost(name)) continue;
      BuildSettings settings = LoadBuildSettings(FixedEnvironment({{name, host}}));
      EXPECT_EQ(settings.*member, expected) << name << "=" << host;
    }
  }
  // An empty host stays empty rather than becoming ":443".
  EXPECT_EQ(LoadBuildSettings(FixedEnvironment({{"VYRA_DBD_HOST", ""}})).dbd_host, "");
}

// The hash has to be settled before the hosts are filled in, whether it comes from the environment
// or from the build. Hosts given by variable are filled in the same way as the default ones.
TEST(BuildSettingsTest, DeploymentPlaceholderTakesTheHash) {
  BuildSettings from_hash =
      LoadBuildSettings(FixedEnvironment({{"VYRA_DEPLOYMENT_HASH", "abc123"}}));
  EXPECT_EQ(from_hash.deployment_hash, "abc123");
  EXPECT_EQ(from_hash.dbd_host, "dbd-abc123.os.vyra.build:443");
  EXPECT_EQ(from_hash.products_host, "products-abc123.os.vyra.build:443");
  EXPECT_EQ(from_hash.gen_host, "gen-abc123.os.vyra.build:443");
  EXPECT_EQ(from_hash.templates_host, "templates-abc123.os.vyra.build:443");

  BuildSettings both = LoadBuildSettings(FixedEnvironment(
      {{"VYRA_DEPLOYMENT_HASH", "h1"}, {"VYRA_GEN_HOST", "{deployment}-{deployment}.test:8443"}}));
  // Both placeholders are replaced, and the explicit port stays.
  EXPECT_EQ(both.gen_host, "h1-h1.test:8443");

  BuildSettings default_hash =
      LoadBuildSettings(FixedEnvironment({{"VYRA_DBD_HOST", "x-{deployment}.local"}}));
  // Here the build's own hash is used: x-{deployment}.local becomes x-d7f3a91.local, and then
  // gains the port because it has none.
  EXPECT_EQ(default_hash.dbd_host, "x-d7f3a91.local:443");

  // A hash that itself holds the placeholder is put in once, not forever.
  BuildSettings odd =
      LoadBuildSettings(FixedEnvironment({{"VYRA_DEPLOYMENT_HASH", "{deployment}"}}));
  // The search has to carry on after the inserted text; starting over from the front would find
  // the same placeholder again without end.
  EXPECT_EQ(odd.dbd_host, "dbd-{deployment}.os.vyra.build:443");
}

TEST(BuildSettingsTest, DescriptionNeverShowsSecrets) {
  EXPECT_TRUE(IsSecretSetting("VYRA_LOOPBACK_CLIENT_SECRET"));
  EXPECT_TRUE(IsSecretSetting("VYRA_CODEPAGE_CLIENT_SECRET"));
  EXPECT_FALSE(IsSecretSetting("VYRA_LOOPBACK_CLIENT_ID"));
  EXPECT_FALSE(IsSecretSetting("VYRA_VERSION"));
  // An unknown name is simply not secret; it raises no error.
  EXPECT_FALSE(IsSecretSetting("VYRA_NO_SUCH_SETTING"));

  // Both secret values share a marker text, so one search per row finds a leak wherever it
  // appears, even in a row that is not secret itself. The client id is set to show that it stays
  // readable.
  BuildSettings settings = LoadBuildSettings(FixedEnvironment({
      {"VYRA_LOOPBACK_CLIENT_SECRET", "loopback-s3cret"},
      {"VYRA_CODEPAGE_CLIENT_SECRET", "codepage-s3cret"},
      {"VYRA_LOOPBACK_CLIENT_ID", "client-id"},
  }));
  auto rows = DescribeBuildSettings(settings);
  // Must hold before the loop, which uses the row number as an index into Members.
  ASSERT_EQ(rows.size(), Members().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, value] = rows[i];
    EXPECT_EQ(name, Members()[i].first);
    EXPECT_EQ(value.find("s3cret"), std::string::npos) << name << " shows " << value;
    // The choice relies on IsSecretSetting, whose answers for both secrets were pinned by the
    // literal checks above.
    if (IsSecretSetting(name)) {
      EXPECT_EQ(value, "<redacted>") << name;
    } else {
      EXPECT_EQ(value, settings.*(Members()[i].second)) << name;
    }
  }
}

}  // namespace
}  // namespace vyra::settings
