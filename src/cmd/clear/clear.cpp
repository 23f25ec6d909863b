/*
 * Empties the local folder of one organisation or product once the user has agreed. RunClear turns
 * the argument into a resource and passes it to the run function for its type, which shows the
 * folder, asks through Confirm and calls removeContents. That function lists the folder and gives
 * each entry to RemoveAll, which walks down the tree and deletes from the bottom up. Nothing is
 * deleted before a "y", and the first failure ends the run, with whatever was removed by then
 * gone.
 */
#include "cmd/clear/clear.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "console/prompt.h"
#include "resource/path.h"
#include "resource/workspace.h"

namespace vyra::clear {
namespace {

constexpr std::string_view kYesNo = "^[y|n]$";

// Lowers the first letter so the text reads on after a prefix, as in "open /x: no such file or
// directory". The cast is needed because tolower is undefined for negative char values.
std::string SystemErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Removes a path with everything below it, stopping at the first failure.
Error RemoveAll(const std::string& path) {
  struct stat status {};
  // lstat looks at a link itself, not at its target. A link to a folder elsewhere is therefore
  // unlinked below and its target keeps its contents.
  if (lstat(path.c_str(), &status) != 0) {
    // A path that is already gone counts as removed, so an entry that disappears after the listing
    // does not fail the run.
    if (errno == ENOENT) return {};
    return Errorf("lstat {}: {}", path, SystemErrorText(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return Errorf("open {}: {}", path, SystemErrorText(errno));
    // The names are collected and the directory closed before the recursion, so no descriptor
    // stays open per level and nothing is deleted under a running listing. Without the test for
    // "." and ".." the recursion would turn back on itself and climb to the parent.
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    for (const auto& name : names) {
      if (Error error = RemoveAll(path + "/" + name)) return error;
    }
    // rmdir accepts an empty directory only, which is why the children go first.
    if (rmdir(path.c_str()) != 0) return Errorf("unlinkat {}: {}", path, SystemErrorText(errno));
    return {};
  }
  if (unlink(path.c_str()) != 0) return Errorf("unlinkat {}: {}", path, SystemErrorText(errno));
  return {};
}

// An error means the prompt itself failed, false that the user declined. Callers test for the
// error before they read the value.
Result<bool> Confirm(console::Console& console) {
  auto answer = console::AskUserString(console, "Are you sure? (y/n): ", kYesNo);
  if (!answer.ok()) return answer.error();
  return *answer == "y";
}

}  // namespace

Error removeContents(const std::string& home, const std::string& dir) {
  // Entry paths are built as dir + "/" + name, so an empty dir would point at the root of the file
  // system.
  if (dir.empty()) return StatusErrorf(StatusCode::kInvalidArgument, "directory cannot be empty");
  if (dir == home) return StatusErrorf(StatusCode::kInvalidArgument, "cannot delete {}", home);

  DIR* directory = opendir(dir.c_str());
  if (directory == nullptr) return Errorf("open {}: {}", dir, SystemErrorText(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // is cleared first. It is saved before closedir can change it. A listing that breaks off is
  // reported before anything has been removed.
  errno = 0;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_error = errno;
  closedir(directory);
  if (read_error != 0) return Errorf("readdirent {}: {}", dir, SystemErrorText(read_error));

  // With entries a, b and c and a failure on b, a is gone and c remains.
  for (const auto& name : names) {
    if (Error error = RemoveAll(dir + "/" + name)) return error;
  }
  return {};
}

Error runClearOrganisation(const Context& /*ctx*/, console::Console& console,
                           const std::string& home, const ClearOrganisationOptions& options) {
  const std::string id = options.organisation.GetId();
  const std::string dir = options.organisation.GetDir("");
  console.Warning().Printf(
      "Removing organisation \"{}\" from your local environment.\n"
      "Please also ensure you close this product in any IDEs you may have open.\n",
      id);
  // The path shown is the same variable that removeContents receives, so the user agrees to
  // exactly what is emptied.
  console.Warning().Printf("This will clear all contents of the directory:\n\t\"{}\"\n", dir);
  auto confirmed = Confirm(console);
  if (!confirmed.ok()) return confirmed.error();
  if (!*confirmed) {
    console.Warning().Printf("Aborted operation.\n Did not remove \"{}\"\n", id);
    return {};
  }
  // The error is built anew from its text, so the status code set by removeContents does not
  // travel further.
  if (Error error = removeContents(home, dir)) return Errorf("{}", error.Text());
  console.Success().Printfln("Removed organisation \"{}\" from your local environment.", id);
  return {};
}

Error runClearProduct(const Context& /*ctx*/, console::Console& console, const std::string& home,
                      const ClearProductOptions& options) {
  const std::string org_id = options.product.GetOrg().GetId();
  const std::string product_id = options.product.GetId();
  // For a product, just the folder named by "build" is emptied.
  const std::string dir = options.product.GetDir("build");
  console.Warning().Printf(
      "Removing product \"{}.{}\" from your local environment.\n"
      "Please also ensure you close this product in any IDEs you may have open.\n",
      org_id, product_id);
  console.Warning().Printf("This will clear all contents of the directory:\n\t\"{}\"\n", dir);
  auto confirmed = Confirm(console);
  if (!confirmed.ok()) return confirmed.error();
  if (!*confirmed) {
    console.Warning().Printf("Aborted operation.\n Did not remove \"{}\"\n", product_id);
    return {};
  }
  if (Error error = removeContents(home, dir)) return Errorf("{}", error.Text());
  console.Success().Printf("Removed product \"{}.{}\" from your local environment.\n", org_id,
                           product_id);
  return {};
}

Error RunClear(cmdutil::Factory& factory, const Context& ctx,
               const std::vector<std::string>& args) {
  // front() needs at least one argument. The command's Exactly(1) rule provides it; other callers
  // have to do so themselves.
  auto parsed = resource::ParsePath(args.front());
  if (!parsed.ok()) return parsed.error();
  switch (parsed->Type()) {
    case resource::ResourceType::kProduct: {
      auto product = resource::NewProductArg(factory.workspace, parsed->Path());
      if (!product.ok()) return product.error();
      return runClearProduct(ctx, *factory.console, factory.home, {*product});
    }
    case resource::ResourceType::kOrganisation: {
      auto organisation = resource::NewOrgArg(factory.workspace, parsed->Path());
      if (!organisation.ok()) return organisation.error();
      return runClearOrganisation(ctx, *factory.console, factory.home, {*organisation});
    }
    // Reached by arguments that parse but name another type, before any question is asked.
    default:
      return Errorf("invalid option: must be one of either organisation or product");
  }
}

cmdutil::Command NewCmdClear(cmdutil::Factory& factory) {
  cmdutil::Command command;
  command.use = "clear [<organisation>|<product>]";
  command.short_help = "Clears the product or organisation from your local environment";
  command.long_help =
      "This method removes the specified product or organisation from your local environment.\n"
      "Please clear products not actively being worked on - its not great to leave these lying\n"
      "around in your local development environment.";
  command.example = "$ vyra clear org\n$ vyra clear org.eg";
  command.args = cmdutil::ArgsRule::Exactly(1);
  command.hidden = factory.lite;
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, false);
  };
  command.run = [&factory](const Context& ctx, const std::vector<std::string>& args) {
    return RunClear(factory, ctx, args);
  };
  return command;
}

}  // namespace vyra::clear
