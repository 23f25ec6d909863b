#include "cmd/update/update.h"

#include <chrono>
#include <cstdlib>

#include "console/prompt.h"
#include "updater/installer.h"

namespace vyra::update {
namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

updater::CLIInstaller Installer(cmdutil::Factory& factory, const updater::UpdateManager& manager,
                                const std::string& version, std::int64_t now_seconds) {
  updater::CLIInstaller installer;
  installer.Version = version;
  installer.platform = updater::RunningPlatform();
  installer.Config = factory.config;
  installer.console = factory.console;
  installer.bucket = BucketFromFactory(factory);
  installer.listing = manager.Listing();
  installer.root_dir = factory.workspace.root_dir;
  installer.publisher_key = factory.endpoints.release_public_key;
  installer.now_seconds = now_seconds;
  return installer;
}

Error RunUpdate(const Context& ctx, cmdutil::Factory& factory, const std::string& version) {
  console::Console& console = *factory.console;
  console.Info().Printf("Current version: {}\n", version);
  if (factory.workstation) {
    console.Info().Println(
        "Cloud workstations are preconfigured with the latest version of the CLI.");
    return {};
  }
  const std::int64_t now = NowSeconds();
  updater::UpdateManager manager(factory.config->UpdateCheckTime(), version,
                                 updater::RunningPlatform(), BucketFromFactory(factory));
  auto found = manager.PerformUpdateCheck(ctx, true, now);
  if (!found) return found.error();
  // The installer records the check time and version once it has
  // installed.
  if (found->newer) return Installer(factory, manager, found->version, now).Install(ctx);
  console.Info().Println("You have the latest version of the CLI installed.");
  // The command did what it was asked; a check time not stored only means
  // the next command checks again.
  if (Error error = factory.config->SetUpdateCheckTime(now)) {
    console.Warning().Println(error.Text());
  }
  return {};
}

}  // namespace

updater::BucketSettings BucketFromFactory(const cmdutil::Factory& factory) {
  updater::BucketSettings bucket;
  bucket.api_url = factory.endpoints.storage_api_url;
  bucket.download_url = factory.endpoints.storage_download_url;
  bucket.bucket = factory.endpoints.release_bucket;
  bucket.http.ca_file = factory.endpoints.ca_file;
  bucket.http.env = factory.env;
  bucket.http.io_timeout = std::chrono::seconds(30);
  // The token calls' limit: a trickling listing must not hold `vyra update`,
  // nor a finished command through the daily check after it.
  bucket.http.overall_timeout = std::chrono::seconds(30);
  // VYRA_DOWNLOAD_TIME_FLOOR (seconds) gives slow links, or tests, another
  // floor for the download limit.
  if (auto seconds = factory.env ? factory.env("VYRA_DOWNLOAD_TIME_FLOOR") : std::nullopt) {
    char* end = nullptr;
    long value = std::strtol(seconds->c_str(), &end, 10);
    if (end != seconds->c_str() && *end == '\0' && value > 0) {
      bucket.download_floor = std::chrono::seconds(value);
    }
  }
  return bucket;
}

cmdutil::Command NewCmdUpdate(cmdutil::Factory& factory, const std::string& version) {
  cmdutil::Command command;
  command.use = "update";
  command.short_help = "Update the Vyra Build CLI to the latest version";
  command.args = cmdutil::ArgsRule::None();
  command.run = [&factory, version](const Context& ctx, const std::vector<std::string>&) {
    return RunUpdate(ctx, factory, version);
  };
  return command;
}

Error UpdatePrompt(const Context& ctx, cmdutil::Factory& factory, const std::string& version,
                   const std::string& command_use, std::int64_t now_seconds) {
  console::Console& console = *factory.console;
  if (version == "DEV" || command_use == "update" || factory.workstation) return {};
  // Nobody to answer: a script, CI, or someone who asked for quiet.
  auto set = [&factory](std::string_view name) {
    auto value = factory.env ? factory.env(name) : std::nullopt;
    return value.has_value() && !value->empty();
  };
  if (!console.InputIsTerminal() || !console.OutputIsTerminal() || console.AssumeYes() ||
      set("CI") || set("VYRA_NO_UPDATE_NOTIFIER")) {
    return {};
  }
  updater::UpdateManager manager(factory.config->UpdateCheckTime(), version,
                                 updater::RunningPlatform(), BucketFromFactory(factory));
  auto found = manager.PerformUpdateCheck(ctx, false, now_seconds);
  if (!found) {
    console.DebugPrinter().Println("update check: " + found.error().Text());
    return {};
  }
  if (!found->newer) return {};
  console.Info().Printf(
      "A new version of the CLI is available: {}\nPlease run `vyra update` to update to the latest "
      "version\n",
      found->version);
  auto answer = console::AskUserString(console, "Would you like to update the CLI now? (y|n): ",
                                       console::kYesNoPattern, console::PromptStyle::kAlert);
  if (!answer) {
    // Ctrl-C at the offer ends the run as cancelled; closed input is no answer.
    if (answer.error().IsCancelled()) return answer.error();
    console.DebugPrinter().Println(answer.error().Text());
    return {};
  }
  if (*answer == "y") {
    // The installer records the check time and version once it has
    // installed.
    return Installer(factory, manager, found->version, now_seconds).Install(ctx);
  }
  console.Hint().Println("You can update the CLI later by running: vyra update");
  if (Error error = factory.config->SetUpdateCheckTime(now_seconds)) {
    console.DebugPrinter().Println(error.Text());
  }
  if (Error error = factory.config->SetUpdateVersion(found->version)) {
    console.DebugPrinter().Println(error.Text());
  }
  return {};
}

}  // namespace vyra::update
