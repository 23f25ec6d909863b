/*
 * Fills a BuildSettings from a table that pairs each variable name with a struct member.
 * LoadBuildSettings takes each value from the environment or, failing that, from kBuildDefaults,
 * then completes the service hosts once all the values are in. DescribeBuildSettings walks the
 * same table to list the result, asking IsSecretSetting which values to hide.
 */
#include "settings/build_settings.h"

#include <algorithm>

#include "settings/build_defaults.h"

namespace vyra::settings {
namespace {

struct Field {
  std::string_view name;
  // A pointer to member, so one loop can read or write the matching string of whichever
  // BuildSettings it is given.
  std::string BuildSettings::*member;
};

// A member without a row here is neither loaded nor described. The order of the rows is also the
// order of the described output.
constexpr Field kFields[] = {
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

std::string_view DefaultValue(std::string_view name) {
  for (const auto& entry : kBuildDefaults) {
    if (entry.name == name) return entry.value;
  }
  // A name without a default yields an empty setting, not an error.
  return {};
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, as it would match without end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

BuildSettings LoadBuildSettings(const Environment& env) {
  BuildSettings settings;
  for (const auto& field : kFields) {
    auto from_env = env(field.name);
    settings.*field.member = from_env ? *from_env : std::string(DefaultValue(field.name));
  }
  // Runs after the loop above because the placeholder needs the final deployment_hash, which the
  // environment may have overridden. With hash "k1", "a-{deployment}.example.com" becomes
  // "a-k1.example.com:443".
  for (auto* host : {&settings.dbd_host, &settings.products_host, &settings.gen_host,
                     &settings.genlite_host, &settings.templates_host}) {
    ReplaceAll(*host, "{deployment}", settings.deployment_hash);
    // An unset host stays empty instead of turning into ":443".
    if (!host->empty()) *host = WithDefaultPort(*host);
  }
  return settings;
}

std::string WithDefaultPort(std::string_view host) {
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    // The colons inside the brackets belong to the address, so only one right after "]" marks a
    // port: "[::1]:8080" has one, "[::1]" does not.
    has_port = host.find("]:") != std::string_view::npos;
  } else {
    has_port = std::count(host.begin(), host.end(), ':') == 1;
  }
  return has_port ? std::string(host) : std::string(host) + ":443";
}

bool IsSecretSetting(std::string_view name) {
  // The secret flag lives in kBuildDefaults, so a name missing there counts as not secret and its
  // value is shown.
  return std::any_of(std::begin(kBuildDefaults), std::end(kBuildDefaults),
                     [&](const BuildDefault& entry) { return entry.name == name && entry.secret; });
}

std::vector<std::pair<std::string, std::string>> DescribeBuildSettings(
    const BuildSettings& settings) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& field : kFields) {
    const std::string& value = settings.*field.member;
    // An empty secret is shown as empty, which tells an unset one from a hidden one.
    rows.emplace_back(field.name,
                      IsSecretSetting(field.name) && !value.empty() ? "<redacted>" : value);
  }
  return rows;
}

}  // namespace vyra::settings
