#ifndef VYRA_UPDATER_INSTALLER_H_
#define VYRA_UPDATER_INSTALLER_H_

// Downloads the latest release into the install folder and puts it in
// place. The download is checked against the size and MD5 digest that the
// bucket listing gives for the object before anything is replaced, and the
// new executable takes the old one's place by a single rename, so a failure
// at any step leaves a working program behind.

#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "settings/config.h"
#include "updater/update_check.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::updater {

// The release object of a system: "<os>/<arch>/latest/vyra" (".exe" on
// Windows).
std::string LatestObjectName(const Platform& platform);

// The command that swaps a downloaded Windows executable in beside the old
// one, with backslashes: del <cli>.exe && ren <cli>_NEW_VERSION.exe vyra.exe.
std::string SwapCommand(const std::string& cli_path);

// Downloads `object` of `bucket` to `destination` (created or truncated,
// mode 0755 before the umask) and checks it against the listing entry `expected`: a
// status other than 200, a short body, or a size or digest that differs is
// an error, and the file is removed.
Error downloadObject(const Context& ctx, const BucketSettings& bucket, const std::string& object,
                     const StorageObject& expected, const std::string& destination);

struct CLIInstaller {
  std::string Version;
  Platform platform;
  settings::Config* Config = nullptr;
  console::Console* console = nullptr;
  BucketSettings bucket;
  // The listing the check read, for the object's size and digest.
  std::vector<StorageObject> listing;
  // The workspace root; the program lives in its "cli" folder.
  std::string root_dir;
  std::int64_t now_seconds = 0;

  Error Install(const Context& ctx) const;
};

}  // namespace vyra::updater

#endif  // VYRA_UPDATER_INSTALLER_H_
