#ifndef VYRA_UPDATER_INSTALLER_H_
#define VYRA_UPDATER_INSTALLER_H_

// Downloads the latest release into the install folder and puts it in
// place. The bucket is treated as hostile: the download stops at the size the
// listing gives and has an overall time limit; it is checked against the
// listing's size and MD5 digest and, where the build carries a publisher key,
// against the publisher's signature before anything is replaced; and it is
// written unnamed, taking the old executable's place by a single rename, so a
// failure at any step, a signal included, leaves the working program and no
// partial file behind.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "settings/config.h"
#include "updater/update_check.h"
#include "util/context.h"
#include "util/error.h"
#include "util/pending_file.h"

namespace vyra::updater {

// The release object of a system: "<os>/<arch>/latest/vyra" (".exe" on
// Windows).
std::string LatestObjectName(const Platform& platform);

// The command that swaps a downloaded Windows executable in beside the old
// one, with backslashes: del <cli>.exe && ren <cli>_NEW_VERSION.exe vyra.exe.
std::string SwapCommand(const std::string& cli_path);

// The largest release the listing may announce.
inline constexpr std::uint64_t kMaxReleaseBytes = std::uint64_t{1} << 30;

// The overall time limit of a download of `size` bytes: `floor` plus one
// second for each 64 KiB, so a link of 64 KiB/s still finishes while a
// trickling peer cannot hold the update for long.
std::chrono::seconds DownloadTimeLimit(std::uint64_t size, std::chrono::seconds floor);

// Downloads `object` of `bucket` for `destination` (mode 0755) and checks it
// against the listing entry `expected`: a status other than 200, a body
// shorter or longer than listed (reading stops one byte past the listed
// size), a digest that differs, or the time limit passing is an error. The
// checked download is handed back uncommitted: nothing is at `destination`
// until the caller commits it, and nothing is left when it does not.
Result<std::unique_ptr<PendingFile>> downloadObject(const Context& ctx,
                                                    const BucketSettings& bucket,
                                                    const std::string& object,
                                                    const StorageObject& expected,
                                                    const std::string& destination);

// The publisher's signature of `object`: the bytes of "<object>.sig", read up
// to kSignatureBytes under the download limits. A signature object that is
// missing or of another size is an error saying so.
Result<std::string> downloadSignature(const Context& ctx, const BucketSettings& bucket,
                                      const std::string& object);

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
  // The publisher's public key (VYRA_RELEASE_PUBLIC_KEY); empty: releases
  // are not signed and the listing's checks are all there is.
  std::string publisher_key;
  std::int64_t now_seconds = 0;

  Error Install(const Context& ctx) const;
};

}  // namespace vyra::updater

#endif  // VYRA_UPDATER_INSTALLER_H_
