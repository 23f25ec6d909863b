#ifndef VYRA_CMDUTIL_FACTORY_H_
#define VYRA_CMDUTIL_FACTORY_H_

#include <string>

#include "console/console.h"
#include "resource/namer.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/environment.h"

namespace vyra::cmdutil {

// The five platform service hosts, each with its port.
struct ClientHosts {
  std::string dbd;
  std::string products;
  std::string gen;
  std::string gen_lite;
  std::string templates;
};

ClientHosts HostsFromSettings(const settings::BuildSettings& build);

// What every command constructor receives: the settings store, the service
// hosts, the modes of this run and the console. Built once at start-up; only
// `lite` changes afterwards, set by the flag parser before any hook runs.
struct Factory {
  settings::Config* config = nullptr;
  ClientHosts hosts;
  std::string executable_name = "vyra";
  bool lite = false;
  bool workstation = false;
  console::Console* console = nullptr;
  settings::BuildSettings build;
  Environment env;
  std::string home;
  resource::Workspace workspace;
};

// Whether an identity token counts as stored: not empty and not "<nil>".
bool HasIdentityToken(const std::string& token);

// Builds the factory: lite when no identity token is stored, workstation when
// GOOGLE_CLOUD_WORKSTATIONS is "true" in any case.
Factory New(settings::Config& config, const ClientHosts& hosts, console::Console& console,
            const settings::BuildSettings& build, const Environment& env, const std::string& home,
            const std::string& root_name);

}  // namespace vyra::cmdutil

#endif  // VYRA_CMDUTIL_FACTORY_H_
