#include "app/root.h"

#include "cmd/clear/clear.h"
#include "resource/path.h"

namespace vyra::app {
namespace {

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

Error PreRunGate(cmdutil::Factory& factory, const ProcessFlags& flags, const Command& command,
                 const std::vector<std::string>& args, Context& ctx) {
  (void)command;
  if (!args.empty() && !factory.lite) {
    auto parsed = resource::ParseArgs(args);
    if (!parsed.ok()) return parsed.error();
    if (parsed->Type() == resource::ResourceType::kNeuron) {
      if (Error error = factory.config->SetDefaultNeuron(parsed->Path())) return error;
    }
  }
  // The sign-in check and the SSH key check take their place here.

  ctx.metadata.emplace_back("authorization", "Bearer " + factory.config->IdentityToken());
  if (flags.debug) factory.console->SetDebug(true);
  return {};
}

Program NewCmdRoot(cmdutil::Factory& factory, const std::string& version, ProcessFlags& flags) {
  Program program;
  program.version = version;
  program.root.use = "vyra";
  program.root.short_help = "Vyra Build CLI";
  program.root.long_help = std::string(kLongDescription);
  program.root.example = std::string(kExample);
  program.persistent_flags = {
      {"debug", "", "Run the commands in DEBUG mode.", &flags.debug},
      {"lite", "l",
       "Run the CLI in Lite mode (no authentication, no Git SSH keys, no update checks)",
       &factory.lite},
  };
  program.hooks.pre_run = [&factory, &flags](const Command& command,
                                             const std::vector<std::string>& args, Context& ctx) {
    return PreRunGate(factory, flags, command, args, ctx);
  };
  // The update prompt after a successful command takes its place here.
  program.hooks.post_run = [](const Command&, const std::vector<std::string>&, const Context&) {
    return Error();
  };

  program.root.subcommands.push_back(clear::NewCmdClear(factory));
  return program;
}

}  // namespace vyra::app
