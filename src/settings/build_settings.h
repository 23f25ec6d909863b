#ifndef VYRA_SETTINGS_BUILD_SETTINGS_H_
#define VYRA_SETTINGS_BUILD_SETTINGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/environment.h"

namespace vyra::settings {

// The settings of the build, each taken from its VYRA_* environment variable
// when set and from the value fixed at build time otherwise. Service hosts
// always carry a port (":443" when none was given).
struct BuildSettings {
  std::string version;
  std::string deployment_hash;
  std::string dbd_host;
  std::string products_host;
  std::string gen_host;
  std::string genlite_host;
  std::string templates_host;
  std::string ca_file;
  std::string google_accounts_url;
  std::string google_token_url;
  // The "iss" of the identity tokens the sign-in accepts.
  std::string google_issuer;
  std::string loopback_client_id;
  std::string loopback_client_secret;
  std::string codepage_client_id;
  std::string codepage_client_secret;
  std::string cli_web_url;
  std::string public_website_url;
  std::string csr_ssh_host;
  std::string csr_host_key;
  std::string csr_web_url;
  std::string console_url;
  std::string cloud_console_url;
  std::string storage_api_url;
  std::string storage_download_url;
  std::string release_bucket;
  // The publisher's Ed25519 public key that releases must be signed with;
  // empty: releases are not signed.
  std::string release_public_key;
  std::string googleapis_repo_url;
  std::string platform_module_domain;
  std::string platform_domain;
  std::string tfvars_docs_url;
  std::string dashboard_domain;
  std::string service_account_name;
  std::string service_account_domain;
};

BuildSettings LoadBuildSettings(const Environment& env);

// Adds ":443" to a host that names no port ("example.com", "[::1]").
std::string WithDefaultPort(std::string_view host);

// Names of the settings whose values must never be shown.
bool IsSecretSetting(std::string_view name);

// Every setting name with its value, secrets replaced by "<redacted>"; for
// debug output and diagnostics.
std::vector<std::pair<std::string, std::string>> DescribeBuildSettings(
    const BuildSettings& settings);

}  // namespace vyra::settings

#endif  // VYRA_SETTINGS_BUILD_SETTINGS_H_
