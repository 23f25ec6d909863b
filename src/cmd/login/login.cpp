/*
 * Signs the builder in and prepares the SSH key pair for source repositories. The two steps are
 * separate functions over the same kind of config: "login" runs the sign-in, and its "git"
 * sub-command runs the key step. Both functions take the console, config and settings they need as
 * arguments rather than the factory, which lets the init walkthrough call them one after the
 * other.
 */
#include "cmd/login/login.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "sshkeys/keys.h"

namespace vyra::login {
namespace {

constexpr char kKeyName[] = "vyra_build";

// The comparison ignores case, so "TRUE" counts while "1" does not, and an unset variable is
// treated as an empty value. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF.
bool InsideWorkstation(const Environment& env) {
  std::string value = env("GOOGLE_CLOUD_WORKSTATIONS").value_or("");
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "true";
}

}  // namespace

// The values are matched to the fields of GitOptions by position. All four are strings, so a
// changed field order would still compile and mix them up.
GitOptions GitOptionsFromBuild(const settings::BuildSettings& build, const std::string& home_dir) {
  return {home_dir, build.csr_ssh_host, build.csr_host_key, build.csr_web_url + "/user/ssh_keys"};
}

Error LoginRun(const Context& ctx, const LoginOptions& options, console::Console& console,
               const Environment& env, auth::AuthSettings auth_settings) {
  auth::Auth auth = auth::NewAuth(*options.Cfg, console, std::move(auth_settings));
  // Either condition is enough. Leaving the flag out does not bring the browser sign-in back
  // inside a workstation.
  bool no_launch_browser = options.no_launch_browser || InsideWorkstation(env);
  if (no_launch_browser) {
    if (Error error = auth.LogInNoBrowser(ctx)) return error;
  } else {
    console.Info().Println("You should have been redirected to a page in your browser.");
    console.Info().Println("Sign in and return to the CLI.");
    if (Error error = auth.LogIn(ctx)) return error;
  }
  console.Success().Println("You have successfully logged in!");
  return {};
}

// The key pair comes first, since the instructions print its public half, and the renewal date is
// saved last. If the generation fails, the stored date stays as it was.
Error GitRun(bool is_workstation, settings::Config& cfg, console::Console& console,
             const GitOptions& options) {
  Result<sshkeys::Generator> generator =
      sshkeys::NewGenerator(options.home_dir, kKeyName, options.ssh_host, options.host_key);
  if (!generator) return generator.error();
  Result<sshkeys::GenerateOutcome> outcome = generator->GenerateKeyPair(true, true);
  if (!outcome) return outcome.error();
  sshkeys::PrintRegistrationInstructions(console, options.registration_url, sshkeys::KeySuffix(),
                                         outcome->pair.GetPublicKey());
  // Counted from the present moment, over a number of days that depends on whether this is a
  // workstation.
  std::int64_t expiry = sshkeys::KeyExpiryDate(sshkeys::DefaultRefreshDays(is_workstation),
                                               std::chrono::system_clock::now());
  return cfg.SetSshKeysExpireAt(expiry);
}

cmdutil::Command NewCmdLogin(cmdutil::Factory& factory) {
  // The flag writes through a pointer into this object when the command line is parsed, after this
  // function has returned. The callback's copy of the shared pointer keeps the object alive until
  // then.
  auto options = std::make_shared<LoginOptions>();
  options->Cfg = factory.config;

  cmdutil::Command git;
  git.use = "git";
  git.short_help = "Retrieves updated git credentials";
  git.long_help =
      "Update git credentials to be able to clone and act on source repositories\n"
      "for organisations and products when running commands.\n";
  git.example = "$ vyra login\n";
  git.args = cmdutil::ArgsRule::None();
  git.run = [&factory](const Context&, const std::vector<std::string>&) {
    return GitRun(factory.workstation, *factory.config, *factory.console,
                  GitOptionsFromBuild(factory.endpoints, factory.home));
  };

  cmdutil::Command login;
  login.use = "login";
  login.short_help = "Login to the vyra build CLI";
  login.long_help =
      "Log in to the Vyra Build CLI to enable interaction with resources on Vyra Build and to "
      "authenticate\n"
      "to the Vyra Operating System.\n";
  login.args = cmdutil::ArgsRule::None();
  login.flags = {{"no-launch-browser", "", "Login in \"no-browser\" mode for low-input scenarios",
                  &options->no_launch_browser}};
  login.run = [&factory, options](const Context& ctx, const std::vector<std::string>&) {
    return LoginRun(ctx, *options, *factory.console, factory.env,
                    auth::AuthSettingsFromBuild(factory.endpoints, factory.env, factory.home));
  };
  login.subcommands.push_back(std::move(git));
  return login;
}

}  // namespace vyra::login
