#ifndef VYRA_EMULATOR_RELEASE_BUCKET_H_
#define VYRA_EMULATOR_RELEASE_BUCKET_H_

// The public bucket the program's releases are published in: objects kept
// as files under DIR/bucket/objects, with their size and MD5 digest recorded
// in DIR/bucket/index.json when they are published, the way the storage
// service computes them on upload. A file changed on disk afterwards is
// served as it now is against the recorded digest: a corrupted release.

#include <optional>
#include <string>

#include "util/error.h"

namespace vyra::emulator {

inline constexpr char kReleaseBucket[] = "vyra-releases";

std::string ReleaseBucketDir(const std::string& data_dir);

// Publishes the program at `file` as release `version` for a system and an
// architecture: the objects <os>/<arch>/<version>/vyra and
// <os>/<arch>/latest/vyra (".exe" for windows). With `signing_key_file` (a
// PEM Ed25519 private key) each gets its signature object "<object>.sig",
// the 64 raw bytes of the signature; without one, signature objects left by
// an earlier release of the same names are removed.
Error PublishRelease(const std::string& bucket_dir, const std::string& os, const std::string& arch,
                     const std::string& version, const std::string& file,
                     const std::string& signing_key_file = "");

// The objects listing in the storage JSON API's format.
std::string ListingJson(const std::string& bucket_dir);

// The bytes of an object, or nothing for a name that is not published.
std::optional<std::string> ReadObject(const std::string& bucket_dir, const std::string& name);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_RELEASE_BUCKET_H_
