/*
 * Settles where the workspace lives and lists what has been fetched into it by walking its
 * folders. The listing goes from organisations to products to microservices, looking in both the
 * build and the define trees, and gathers names in a set so that something present in both appears
 * once. Folders that cannot be opened count as empty.
 */
#include "resource/workspace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "resource/namer.h"

namespace vyra::resource {
namespace {

// The names of the folders directly in `dir` that could be identifiers.
std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    // Accepts only lower-case letters, digits, hyphens and underscores, so a folder such as "My
    // Docs" is passed over.
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    struct stat info {};
    // stat follows links, so a symbolic link to a folder counts as a folder.
    if (plain && stat((dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      names.push_back(std::move(name));
    }
  }
  closedir(listing);
  // readdir gives no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

// The microservices below a product's folder: <kind>/<name>/v<N>.
void AddNeurons(const std::string& product_dir, const std::string& product,
                std::set<std::string>& out) {
  for (const char* kind : {"resources", "services"}) {
    const std::string kind_dir = product_dir + "/" + kind;
    for (const auto& name : FolderNames(kind_dir)) {
      for (const auto& version : FolderNames(kind_dir + "/" + name)) {
        // The length test drops a folder named just "v".
        if (version.size() > 1 && version.front() == 'v') {
          out.insert(product + "." + kind + "." + name + "." + version);
        }
      }
    }
  }
}

}  // namespace

std::string GetRootWD(settings::Config& config) {
  // An empty stored value is treated as not set.
  std::string stored = config.BuildDir();
  if (!stored.empty()) return stored;
  (void)config.SetBuildDir(std::string(kDefaultRootName));
  return std::string(kDefaultRootName);
}

std::string GetRootDir(const std::string& home, const std::string& root_name) {
  return JoinPath({home, root_name});
}

std::vector<std::string> ListWorkspaceResources(const std::string& root_dir, bool products,
                                                bool neurons) {
  std::set<std::string> found;
  for (const auto& org : FolderNames(root_dir)) {
    const std::string build_dir = root_dir + "/" + org + "/build";
    const std::string define_dir = root_dir + "/" + org + "/define";
    // A folder counts as an organisation only if it has a build or define entry, which keeps
    // unrelated folders out.
    if (!DirExists(build_dir) && !DirExists(define_dir)) continue;
    found.insert(org);
    if (!products && !neurons) continue;
    // Products have a build repository or definitions of their own.
    std::set<std::string> product_ids;
    for (const auto& id : FolderNames(build_dir)) product_ids.insert(id);
    // Definitions repeat the organisation below define, the same layout Product::GetDir produces.
    for (const auto& id : FolderNames(define_dir + "/" + org)) product_ids.insert(id);
    for (const auto& id : product_ids) {
      const std::string product = org + "." + id;
      if (products) found.insert(product);
      if (neurons) {
        // For acme.pr with resources/users/v1 below either folder, the set receives
        // acme.pr.resources.users.v1.
        AddNeurons(build_dir + "/" + id, product, found);
        AddNeurons(define_dir + "/" + org + "/" + id, product, found);
      }
    }
  }
  // The set iterates in sorted order, so "acme" comes before "acme.pr".
  return {found.begin(), found.end()};
}

}  // namespace vyra::resource
