#include "resource/workspace.h"

#include "resource/namer.h"

namespace vyra::resource {

std::string GetRootWD(settings::Config& config) {
  std::string stored = config.BuildDir();
  if (!stored.empty()) return stored;
  (void)config.SetBuildDir(std::string(kDefaultRootName));
  return std::string(kDefaultRootName);
}

std::string GetRootDir(const std::string& home, const std::string& root_name) {
  return JoinPath({home, root_name});
}

}  // namespace vyra::resource
