#include "cmdutil/factory.h"

#include <algorithm>
#include <cctype>

#include "resource/workspace.h"

namespace vyra::cmdutil {

ClientHosts HostsFromSettings(const settings::BuildSettings& build) {
  return {build.dbd_host, build.products_host, build.gen_host, build.genlite_host,
          build.templates_host};
}

bool HasIdentityToken(const std::string& token) { return !token.empty() && token != "<nil>"; }

Factory New(settings::Config& config, const ClientHosts& hosts, console::Console& console,
            const settings::BuildSettings& build, const Environment& env, const std::string& home,
            const std::string& root_name) {
  Factory factory;
  factory.config = &config;
  factory.hosts = hosts;
  factory.lite = !HasIdentityToken(config.IdentityToken());
  std::string workstation = env("GOOGLE_CLOUD_WORKSTATIONS").value_or("");
  std::transform(workstation.begin(), workstation.end(), workstation.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  factory.workstation = workstation == "true";
  factory.console = &console;
  factory.build = build;
  factory.env = env;
  factory.home = home;
  factory.workspace = {resource::GetRootDir(home, root_name), build.console_url};
  return factory;
}

}  // namespace vyra::cmdutil
