#ifndef VYRA_EMULATOR_ENV_FILE_H_
#define VYRA_EMULATOR_ENV_FILE_H_

// DIR/env: the settings that point the client at a running emulator, as
// shell export lines.

#include <map>
#include <string>
#include <string_view>

#include "emulator/emulator.h"
#include "util/error.h"

namespace vyra::emulator {

// The value as one shell word: as it is when it has only safe characters,
// single-quoted otherwise.
std::string ShellQuote(std::string_view value);

// The settings of the gRPC services at `host` and the CA file that trusts
// them.
std::map<std::string, std::string> EnvSettings(const std::string& host, const std::string& ca_file);

// The settings of the web endpoints at `web_url` ("https://127.0.0.1:PORT"):
// the sign-in service, its clients, the sites the client links to and the
// public definitions repository.
std::map<std::string, std::string> WebEnvSettings(const std::string& web_url,
                                                  const OAuthClient& loopback,
                                                  const OAuthClient& code_page);

// The settings of the git-over-SSH host: its address (port 2022 is implied)
// and the base64 blob of its ECDSA P-256 host key.
std::map<std::string, std::string> GitHostEnvSettings(const std::string& ssh_host,
                                                      const std::string& host_key);

// "export NAME=value" lines, one per setting, in a fixed order.
std::string EnvText(const std::map<std::string, std::string>& settings);

std::string EnvFilePath(const std::string& data_dir);
std::string PidFilePath(const std::string& data_dir);

// The env file of the emulator running with `data_dir`; an error when none
// runs there.
Result<std::string> ReadRunningEnv(const std::string& data_dir);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_ENV_FILE_H_
