#ifndef VYRA_UPDATER_UPDATE_CHECK_H_
#define VYRA_UPDATER_UPDATE_CHECK_H_

// Whether a newer release of the program is published: the release bucket's
// listing holds one folder per system and architecture and one sub-folder
// per version (linux/amd64/4.0.267/vyra).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::updater {

// The running program's system and architecture, as the bucket's folders
// name them ("linux", "amd64").
struct Platform {
  std::string OS;
  std::string Arch;
};

Platform RunningPlatform();

// One object of the bucket listing; only these members are read.
struct StorageObject {
  std::string Name;
  std::string Size;     // decimal bytes
  std::string Md5Hash;  // Base64 of the MD5 digest
};

// The items of a listing document; a document without items (an error
// answer) has none.
Result<std::vector<StorageObject>> ParseStorageObjects(std::string_view json);

// "4.0.266" -> {4, 0, 266}; anything but three decimal numbers is an error.
Result<std::array<std::int64_t, 3>> extractVersionParts(std::string_view version);

struct VersionFound {
  bool newer = false;
  std::string version;
};

// The highest version published for `platform` above `current`.
Result<VersionFound> newVersionExistsInObjects(const std::vector<StorageObject>& items,
                                               const Platform& platform,
                                               const std::string& current);

// Where the listing is and how it is fetched.
struct BucketSettings {
  std::string api_url;       // the JSON API base, "/storage/v1/b/..." follows
  std::string download_url;  // the public download base
  std::string bucket;
  // The listing's limits; a download gets its own overall limit from the
  // size the listing gives (DownloadTimeLimit).
  http::ClientOptions http;
  std::chrono::seconds download_floor{60};
};

// The bucket is hostile until a release's checks pass, and plain http would
// let anyone on the way swap the listing: only https:// addresses are
// accepted, or http:// to a loopback host (127.0.0.0/8, ::1, localhost).
// `setting` names where the address came from.
Error CheckBucketAddress(std::string_view setting, std::string_view url);

class UpdateChecker {
 public:
  UpdateChecker(std::string current_version, Platform platform, BucketSettings bucket)
      : CurrentVersion(std::move(current_version)),
        platform_(std::move(platform)),
        bucket_(std::move(bucket)) {}

  // Lists the bucket (the first page) and looks for a newer version; without
  // one the answer carries the current version.
  Result<VersionFound> CheckForUpdates(const Context& ctx);

  // The listing read by the last check.
  const std::vector<StorageObject>& Listing() const { return listing_; }

  std::string CurrentVersion;

 private:
  Platform platform_;
  BucketSettings bucket_;
  std::vector<StorageObject> listing_;
};

class UpdateManager {
 public:
  UpdateManager(std::int64_t last_updated, std::string current_version, Platform platform,
                BucketSettings bucket)
      : LastUpdated(last_updated),
        checker_(std::move(current_version), std::move(platform), std::move(bucket)) {}

  // Checks at most once a day (more than 86400 s after the last check)
  // unless told to check now.
  Result<VersionFound> PerformUpdateCheck(const Context& ctx, bool overrideTimeCheck,
                                          std::int64_t now_seconds);

  const std::vector<StorageObject>& Listing() const { return checker_.Listing(); }

  std::int64_t LastUpdated;

 private:
  UpdateChecker checker_;
};

}  // namespace vyra::updater

#endif  // VYRA_UPDATER_UPDATE_CHECK_H_
