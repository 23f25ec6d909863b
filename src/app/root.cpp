/*
 * Builds the command tree of the vyra program and holds the checks that run ahead of a command.
 * NewCmdRoot ties the global flags to fields of the factory and the process flags, and hangs
 * PreRunGate and the update prompt on the root as hooks. PreRunGate then reads those fields, so
 * the flags must be parsed before it runs. It goes through the sign-in, the SSH key check and the
 * bearer token in that order, and an error from a step ends the command.
 */
#include "app/root.h"

#include <chrono>

#include "auth/auth.h"
#include "cmd/add/add.h"
#include "cmd/build/build.h"
#include "cmd/clear/clear.h"
#include "cmd/define/define.h"
#include "cmd/deploy/deploy.h"
#include "cmd/get/get.h"
#include "cmd/getkey/getkey.h"
#include "cmd/goto/goto.h"
#include "cmd/init/init.h"
#include "cmd/login/login.h"
#include "cmd/operation/operation.h"
#include "cmd/status/status.h"
#include "cmd/update/update.h"
#include "console/prompt.h"
#include "resource/path.h"
#include "sshkeys/keys.h"

namespace vyra::app {
namespace {

// The first key and each later replacement are requested from the generator under this one name.
constexpr char kSshKeyName[] = "vyra_build";

// Adjacent literals join without a separator, so the page breaks only where a \n is written and
// not where the source lines end.
constexpr std::string_view kLongDescription =
    "Experience the thrill of seamless collaboration with Vyra Build's command line interface - "
    "the ultimate tool for \n"
    "simplifying the building and deployment of your innovative solutions! Get ready to embark on "
    "an exciting journey with \n"
    "just 3 simple steps:\n"
    "\n"
    "Step 1: Define\n"
    "Unleash your creativity and articulate your vision with ease, while our expert guidance "
    "ensures consistency across your\n"
    "entire organization.\n"
    "\n"
    "Step 2: Build\n"
    "Bring your business logic to life in any language you desire, as we handle all the heavy "
    "lifting with our support for \n"
    "scaffolding, infrastructure, security, scaling, distribution, and much more!\n"
    "\n"
    "Step 3: Deploy\n"
    "Get your solutions in the hands of your audience in no time, with support for multiple "
    "languages to ensure that \n"
    "everyone can interact with your solution in the way they prefer. Are you ready to take your "
    "ideas to the next level?\n";

constexpr std::string_view kExample =
    "$ vyra define {orgID}.{productID}.(resources|services).{microserviceID}.v{1-9}\n"
    "$ vyra build {orgID}.{productID}.(resources|services).{microserviceID}.v{1-9}\n"
    "$ vyra deploy {orgID}.{productID}.(resources|services).{microserviceID}.v{1-9}\n";

}  // namespace

// The stored expiry date decides whether a new pair is forced: no date or a past date does, a date
// still ahead does not. Success means a pair was already there. Making a new one always ends in an
// error, because the user has to register it before the command can work.
Error SshKeysRequiredCheck(bool is_workstation, settings::Config& cfg, console::Console& console,
                           const login::GitOptions& options,
                           std::chrono::system_clock::time_point now) {
  bool replace = false;
  // Zero stands for no stored date, which is how a first run is recognised.
  std::int64_t expire_at = cfg.SshKeysExpireAt();
  if (expire_at != 0) {
    std::int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The comparison is strict: with a stored date of 1000 the key still counts at second 1000 and
    // has expired at 1001.
    if (expire_at < now_seconds) {
      console.Warning().Println(
          "Your SSH keys have expired.\nPlease delete your old key for this machine and and the "
          "new key to continue.");
      replace = true;
    }
  } else {
    // This seven-day date is provisional. It is stored before the pair is made, and a longer or
    // shorter one replaces it below once generation has succeeded.
    if (Error error = cfg.SetSshKeysExpireAt(sshkeys::KeyExpiryDate(7, now))) return error;
    replace = true;
  }

  Result<sshkeys::Generator> generator =
      sshkeys::NewGenerator(options.home_dir, kSshKeyName, options.ssh_host, options.host_key);
  if (!generator) return generator.error();
  Result<sshkeys::GenerateOutcome> outcome = generator->GenerateKeyPair(replace, replace);
  if (!outcome) return outcome.error();
  // The usual way out: the date is still ahead, no replacement was asked for, and the generator
  // found the existing pair.
  if (outcome->already_exists) return {};

  sshkeys::PrintRegistrationInstructions(console, options.registration_url, sshkeys::KeySuffix(),
                                         outcome->pair.GetPublicKey());
  // The final lifetime counts from the same `now` as the expiry test and depends on whether this
  // machine is a workstation.
  std::int64_t expiry = sshkeys::KeyExpiryDate(sshkeys::DefaultRefreshDays(is_workstation), now);
  if (Error error = cfg.SetSshKeysExpireAt(expiry)) return error;
  // Nothing failed here, but an error is the only way to stop the command. On the next run the
  // stored date is no longer zero, so the new pair is kept and not made again.
  return Error::Plain("complete the registration and try again");
}

Error PreRunGate(cmdutil::Factory& factory, const ProcessFlags& flags, const Command& command,
                 const std::vector<std::string>& args, Context& ctx) {
  // The sign-in's renewal below logs under --debug too.
  if (flags.debug) factory.console->SetDebug(true);
  // Scripts answer the yes/no questions up front, the gate's own included.
  if (flags.yes || factory.env("VYRA_YES").value_or("") == "1") {
    // This has to come before the sign-in question below, or that question would still wait for an
    // answer.
    factory.console->SetAssumeYes(true);
  }
  // Arguments are parsed as resource paths, so a malformed one ends the command before any network
  // traffic. Commands marked plain_args take other kinds of words and skip this.
  if (!args.empty() && !factory.lite && !command.plain_args) {
    auto parsed = resource::ParseArgs(args);
    if (!parsed.ok()) return parsed.error();
    if (parsed->Type() == resource::ResourceType::kNeuron) {
      if (Error error = factory.config->SetDefaultNeuron(parsed->Path())) return error;
    }
  }

  // login and init are let through without a sign-in; otherwise the user would be asked to log in
  // before being able to run login.
  if (!factory.lite && command.use != "login" && command.use != "init") {
    auth::Auth auth =
        auth::NewAuth(*factory.config, *factory.console,
                      auth::AuthSettingsFromBuild(factory.endpoints, factory.env, factory.home));
    // It stays empty when the sign-in is current or was renewed; both cases skip the question.
    Error refused;
    if (!auth.IsLoggedIn(ctx)) refused = auth.Refresh(ctx);
    // Tested before the general case, so a service that is down ends the command and does not lead
    // to a pointless offer to log in.
    if (refused.code() == StatusCode::kUnavailable) return refused;
    if (refused) {
      // Why the sign-in was not renewed: expired with nothing to renew it
      // with, or what the provider said when it refused.
      factory.console->Warning().Println(refused.Text());
      auto answer = console::AskUserString(
          *factory.console, "You are not logged in.  Log in now? (y|n): ", "^[y|n]$");
      if (!answer) return answer.error();
      // Any other accepted answer carries on with the token as it is stored.
      if (*answer == "y") {
        if (Error error = auth.LogIn(ctx)) {
          return Error::Wrap(error, fmt::format("error loggining in: {}", error.Text()));
        }
      }
    }
  }

  // init makes and registers the key as one of its own steps.
  if (!factory.lite && command.use != "init") {
    Error error = SshKeysRequiredCheck(factory.workstation, *factory.config, *factory.console,
                                       login::GitOptionsFromBuild(factory.endpoints, factory.home),
                                       std::chrono::system_clock::now());
    if (error)
      return Error::Wrap(error, fmt::format("error checking for ssh keys: {}", error.Text()));
  }

  // The token is read last because the steps above may just have stored a new one. Lite mode skips
  // those steps but still adds this entry.
  ctx.metadata.emplace_back("authorization", "Bearer " + factory.config->IdentityToken());
  return {};
}

namespace {

// Walks the whole tree below `command` and marks the hidden descendants. The command passed in is
// not marked itself, and `hidden` stays set.
void MarkHiddenUntilLogin(Command& command) {
  for (Command& child : command.subcommands) {
    if (child.hidden) child.hidden_until_login = true;
    MarkHiddenUntilLogin(child);
  }
}

}  // namespace

Program NewCmdRoot(cmdutil::Factory& factory, const std::string& version, ProcessFlags& flags) {
  Program program;
  program.version = version;
  program.root.use = "vyra";
  program.root.short_help = "Vyra Build CLI";
  program.root.long_help = std::string(kLongDescription);
  program.root.example = std::string(kExample);
  // Each entry carries a pointer to the bool that the parser fills, so the hooks see the values
  // given on the command line although they are created before parsing.
  program.persistent_flags = {
      {"debug", "", "Run the commands in DEBUG mode.", &flags.debug},
      {"lite", "l",
       "Run the CLI in Lite mode (no authentication, no Git SSH keys, no update checks)",
       &factory.lite},
      {"yes", "y",
       "Answer \"y\" to every yes/no question without asking (also VYRA_YES=1); choices from a "
       "list are still asked",
       &flags.yes},
  };
  program.hooks.pre_run = [&factory, &flags](const Command& command,
                                             const std::vector<std::string>& args, Context& ctx) {
    return PreRunGate(factory, flags, command, args, ctx);
  };
  // `version` is captured by copy because the parameter is a reference that may be gone when the
  // hook runs; the factory is captured by reference.
  program.hooks.post_run = [&factory, version](const Command& command,
                                               const std::vector<std::string>&,
                                               const Context& ctx) {
    return update::UpdatePrompt(ctx, factory, version, command.use,
                                std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };

  program.root.subcommands.push_back(add::NewCmdAdd(factory));
  program.root.subcommands.push_back(build::NewCmdBuild(factory));
  program.root.subcommands.push_back(clear::NewCmdClear(factory));
  program.root.subcommands.push_back(define::NewCmdDefine(factory));
  program.root.subcommands.push_back(deploy::NewCmdDeploy(factory));
  program.root.subcommands.push_back(get::NewCmdGet(factory));
  program.root.subcommands.push_back(getkey::NewCmdGetKey(factory));
  program.root.subcommands.push_back(go_to::NewCmdGoto(factory));
  program.root.subcommands.push_back(init::NewCmdInit(factory));
  program.root.subcommands.push_back(login::NewCmdLogin(factory));
  program.root.subcommands.push_back(operation::NewCmdOperation(factory));
  program.root.subcommands.push_back(status::NewCmdStatus(factory, version));
  program.root.subcommands.push_back(update::NewCmdUpdate(factory, version));
  // In Lite mode the commands that need a sign-in to be useful are hidden,
  // though they run; the help still names them.
  if (factory.lite) MarkHiddenUntilLogin(program.root);
  return program;
}

}  // namespace vyra::app
