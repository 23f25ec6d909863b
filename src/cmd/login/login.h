#ifndef VYRA_CMD_LOGIN_LOGIN_H_
#define VYRA_CMD_LOGIN_LOGIN_H_

#include "auth/auth.h"
#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/context.h"
#include "util/environment.h"

namespace vyra::login {

struct LoginOptions {
  settings::Config* Cfg = nullptr;
  bool no_launch_browser = false;
};

// "login" with its "git" sub-command.
cmdutil::Command NewCmdLogin(cmdutil::Factory& factory);

// The sign-in step: the browser sign-in, or the one with a pasted code when
// asked for or inside a cloud workstation.
Error LoginRun(const Context& ctx, const LoginOptions& options, console::Console& console,
               const Environment& env, auth::AuthSettings auth_settings);

// Where the key step writes and what it tells the user.
struct GitOptions {
  std::string home_dir;
  std::string ssh_host;
  std::string host_key;
  std::string registration_url;
};

GitOptions GitOptionsFromBuild(const settings::BuildSettings& build, const std::string& home_dir);

// The key step: a fresh key pair replacing any other, the SSH configuration
// brought up to date, the registration instructions and the next renewal date.
Error GitRun(bool is_workstation, settings::Config& cfg, console::Console& console,
             const GitOptions& options);

}  // namespace vyra::login

#endif  // VYRA_CMD_LOGIN_LOGIN_H_
