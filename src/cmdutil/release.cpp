#include "cmdutil/release.h"

#include "util/text.h"

namespace vyra::cmdutil {

Result<resource::PathRdr> ArgumentOrDefault(settings::Config& config, console::Console& console,
                                            const std::vector<std::string>& args,
                                            std::string_view announcement) {
  if (!args.empty()) return resource::ParsePath(args.front());
  auto fallback = resource::ParsePath(config.DefaultNeuron());
  if (!fallback) return fallback.error();
  auto chosen = resource::ParseArgsWithDefaults(args, *fallback);
  if (!chosen) return chosen.error();
  console.Info().Println(announcement, chosen->Path());
  return chosen;
}

RepoAccess RepoAccessFrom(const Factory& factory) { return {factory.home, factory.build.ca_file}; }

git::Config RepoHandle(const RepoAccess& access, std::string path, std::string email) {
  git::Config handle;
  handle.path = std::move(path);
  handle.email = std::move(email);
  handle.home_dir = access.home;
  handle.ca_file = access.ca_file;
  handle.address_setting = "VYRA_CSR_SSH_HOST";
  return handle;
}

void PrintPullHint(console::Console& console, const std::string& dir) {
  console.Hint().Printfln(
      "Make sure to pull changes in {} and resolve any potential conflicts before continuing", dir);
}

Error CheckRepository(const Context& ctx, git::Config& handle, console::Spinner& spinner,
                      console::Console& console) {
  if (Error missing = handle.ValidateRepoExistsLocally(ctx)) {
    spinner.FailMark();
    return missing;
  }
  if (Error behind = handle.CheckUpToDate()) {
    spinner.FailMark();
    PrintPullHint(console, handle.path);
    return behind;
  }
  return {};
}

Error ExplainTagFailure(const Error& failure, const std::string& dir, console::Console& console) {
  const std::string text = failure.Text();
  if (text == "local branch not up to date") {
    PrintPullHint(console, dir);
    return failure;
  }
  if (text.find("untracked files") != std::string::npos) {
    console.Error().Println(PrintablePeerText(text));
    console.Hint().Println(
        "Add files to version control or delete files before performing operation");
    return {};
  }
  return failure;
}

}  // namespace vyra::cmdutil
