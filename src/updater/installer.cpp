/*
 * Updates the installed program from a storage bucket. Install looks up the platform's object in
 * the listing, fetches its signature if a publisher key is configured, streams the release into a
 * pending file, and commits that file only after the checks pass. The size and MD5 digest are
 * checked while and after downloading, and the signature is checked on the finished file. Until
 * the commit an early return just drops the pending file. The new version is recorded last.
 */
#include "updater/installer.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "console/spinner.h"
#include "updater/release_signature.h"
#include "util/base64.h"
#include "util/text.h"

namespace vyra::updater {
namespace {

// Frees the digest context on each of the early returns in downloadObject.
struct DigestFree {
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};

// The slowest link a download is given time for, in bytes per second.
constexpr std::uint64_t kSlowestRate = 64 * 1024;

// Room for a bucket's answer that it has no such object, which must still
// be told apart from a signature; a signature itself has kSignatureBytes.
constexpr std::size_t kMaxSignatureObjectBytes = 4096;

// Whether the publisher signed the bytes written to `fd`, read through a
// mapping: Ed25519 takes the whole message at once.
Error VerifyDownload(const PublisherKey& key, int fd, const std::string& signature,
                     const std::string& signature_object) {
  struct stat status {};
  // The size comes from the open descriptor, since the file has no path until it is committed.
  if (fstat(fd, &status) != 0) return Errorf("stat: {}", std::strerror(errno));
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = nullptr;
  // mmap rejects a length of zero, so an empty file stays unmapped and is verified as an empty
  // message.
  if (size > 0) {
    mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return Errorf("mmap: {}", std::strerror(errno));
  }
  // The mapping must outlive this call, as the view points straight into it; the result is kept so
  // that the unmapping happens on success and on failure alike.
  bool verified = key.Verifies(std::string_view(static_cast<const char*>(mapped), size), signature);
  if (mapped != nullptr) munmap(mapped, size);
  if (!verified) {
    return Errorf("the signature object {} does not verify with the publisher key",
                  signature_object);
  }
  return {};
}

}  // namespace

// For example "linux/amd64/latest/vyra" or "windows/amd64/latest/vyra.exe". The name must equal
// the listing's entry exactly, because Install and downloadObject compare the two.
std::string LatestObjectName(const Platform& platform) {
  return platform.OS + "/" + platform.Arch +
         (platform.OS == "windows" ? "/latest/vyra.exe" : "/latest/vyra");
}

// `cli_path` comes without an extension: "C:/v/cli/vyra" gives "del C:\v\cli\vyra.exe && ren
// C:\v\cli\vyra_NEW_VERSION.exe vyra.exe". The second argument of ren is a bare name, as the file
// stays in its folder.
std::string SwapCommand(const std::string& cli_path) {
  std::string command = fmt::format("del {0}.exe && ren {0}_NEW_VERSION.exe vyra.exe", cli_path);
  std::replace(command.begin(), command.end(), '/', '\\');
  return command;
}

// The division rounds down. The largest release, 1 GiB, gets 16384 seconds on top of the floor,
// and anything under 64 KiB gets the floor alone.
std::chrono::seconds DownloadTimeLimit(std::uint64_t size, std::chrono::seconds floor) {
  return floor + std::chrono::seconds(size / kSlowestRate);
}

// Refuses a bad address or listing entry before any request is made, then counts, hashes and
// writes the body piece by piece, so the release is never held in memory whole.
Result<std::unique_ptr<PendingFile>> downloadObject(const Context& ctx,
                                                    const BucketSettings& bucket,
                                                    const std::string& object,
                                                    const StorageObject& expected,
                                                    const std::string& destination) {
  if (Error error = CheckBucketAddress("VYRA_STORAGE_DOWNLOAD_URL", bucket.download_url)) {
    return error;
  }
  // Only an object the listing vouches for is taken.
  if (expected.Name != object || expected.Md5Hash.empty() || expected.Size.empty()) {
    return Errorf("the release listing gives no size and digest for {}", object);
  }
  std::uint64_t size = 0;
  const std::string& listed = expected.Size;
  // from_chars takes digits only, without spaces or a plus sign, and reports overflow. The
  // comparison of `end` refuses trailing text: "12x" parses as 12 but stops before the x.
  auto [end, parsed] = std::from_chars(listed.data(), listed.data() + listed.size(), size);
  if (parsed != std::errc() || end != listed.data() + listed.size() || size > kMaxReleaseBytes) {
    return Errorf("the release listing gives {} as the size of {}; a release has at most {} bytes",
                  PrintablePeerText(listed), object, kMaxReleaseBytes);
  }
  auto file = PendingFile::Create(destination, 0755);
  if (!file) return Errorf("os.Create: {}", file.error().Text());
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
    return Errorf("cannot compute the MD5 digest of the download");
  }
  std::uint64_t received = 0;
  http::Request request;
  request.url = bucket.download_url + "/" + bucket.bucket + "/" + object;
  http::ClientOptions options = bucket.http;
  options.overall_timeout = DownloadTimeLimit(size, bucket.download_floor);
  // `received` never exceeds `size`, so the unsigned subtraction below cannot wrap. With 100 bytes
  // listed and 90 received, a piece of 16 is refused because only 10 are left, and none of it is
  // hashed or written.
  auto response = http::SendToSink(ctx, request, options, [&](std::string_view piece) {
    // A peer that sends more than it listed is not heard out.
    if (piece.size() > size - received) {
      return Errorf("the download of {} is larger than the {} bytes the listing gives", object,
                    size);
    }
    received += piece.size();
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    if (Error error = (*file)->Write(piece)) return Errorf("io.Copy: {}", error.Text());
    return Error();
  });
  if (!response) return response.error();
  // Whatever an error answer put into the pending file is dropped with it on return.
  if (response->status != 200) {
    return Errorf("downloading {} answered HTTP status {}", request.url, response->status);
  }
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_size = 0;
  EVP_DigestFinal_ex(digest.get(), md5, &md5_size);
  // The sink has already refused a longer body, so this catches one that ended early.
  if (received != size) {
    return Errorf("the download of {} has {} bytes where the listing gives {}", object, received,
                  size);
  }
  // The listing gives the digest as the Base64 of its 16 raw bytes, not as hex, so the digest is
  // encoded the same way before comparing.
  if (EncodeBase64(std::string_view(reinterpret_cast<const char*>(md5), md5_size)) !=
      expected.Md5Hash) {
    return Errorf("the download of {} does not match the listing's MD5 digest", object);
  }
  // Ownership passes to the caller, who decides whether to commit.
  return std::move(*file);
}

// Returns the raw signature bytes without judging them; Install checks them later against the
// downloaded file. The body is small enough to collect in a string.
Result<std::string> downloadSignature(const Context& ctx, const BucketSettings& bucket,
                                      const std::string& object) {
  if (Error error = CheckBucketAddress("VYRA_STORAGE_DOWNLOAD_URL", bucket.download_url)) {
    return error;
  }
  const std::string name = SignatureObjectName(object);
  http::Request request;
  request.url = bucket.download_url + "/" + bucket.bucket + "/" + name;
  http::ClientOptions options = bucket.http;
  // 4096 bytes add no whole second, so the limit is just the bucket's floor.
  options.overall_timeout = DownloadTimeLimit(kMaxSignatureObjectBytes, bucket.download_floor);
  std::string body;
  auto response = http::SendToSink(ctx, request, options, [&](std::string_view piece) {
    // `body` never grows past the limit, which keeps this unsigned subtraction from wrapping.
    if (piece.size() > kMaxSignatureObjectBytes - body.size()) {
      return Errorf("the signature object {} is larger than {} bytes", name,
                    kMaxSignatureObjectBytes);
    }
    body.append(piece);
    return Error();
  });
  // The error is reworded to name the signature object, and the hint of the original one is
  // carried over.
  if (!response) {
    return Errorf("the signature object {} could not be read: {}", name, response.error().Text())
        .WithHint(response.error().Hint());
  }
  // Told apart from other statuses because it means the release has no signature, not that the
  // bucket failed to answer.
  if (response->status == 404) return Errorf("the bucket has no signature object {}", name);
  if (response->status != 200) {
    return Errorf("downloading {} answered HTTP status {}", request.url, response->status);
  }
  if (body.size() != kSignatureBytes) {
    return Errorf("the signature object {} has {} bytes where a signature has {}", name,
                  body.size(), kSignatureBytes);
  }
  return body;
}

Error CLIInstaller::Install(const Context& ctx) const {
  console::Console& out = *console;
  // A home where nothing was installed yet has no install folder; it is made
  // owner-only, as it holds the program the user runs.
  for (const std::string& dir : {root_dir, root_dir + "/cli"}) {
    // mkdir makes one level, so the root comes before its "cli" folder, and the root's own parent
    // must exist. EEXIST is the normal case on every later update.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("cannot create the install folder {}: {}", dir, std::strerror(errno));
    }
  }
  console::Spinner spinner(out);
  spinner.Start("Updating Vyra command line interface...");
  const std::string cli_path = root_dir + "/cli/vyra";
  const std::string object = LatestObjectName(platform);
  // Stays empty when the listing lacks the object, which downloadObject then refuses. If a name
  // appears twice, the last entry wins.
  StorageObject expected;
  for (const auto& item : listing) {
    if (item.Name == object) expected = item;
  }
  const std::string release =
      fmt::format("release {} for {}/{}", Version, platform.OS, platform.Arch);
  // The signature comes first: without one, the release is not worth
  // downloading.
  std::optional<PublisherKey> key;
  std::string signature;
  if (publisher_key.empty()) {
    out.DebugPrinter().Printf(
        "Releases are not signed: this build has no publisher key (VYRA_RELEASE_PUBLIC_KEY), so "
        "only the listing's size and MD5 digest vouch for {}\n",
        release);
  } else {
    // The key is parsed before any request, so a malformed one ends the update without using the
    // network.
    auto parsed = PublisherKey::Parse(publisher_key);
    if (!parsed) return parsed.error();
    auto fetched = downloadSignature(ctx, bucket, object);
    if (!fetched) {
      return Errorf("{} is not signed by the publisher: {}", release, fetched.error().Text());
    }
    key = std::move(*parsed);
    signature = std::move(*fetched);
  }
  const bool windows = platform.OS == "windows";
  // Windows does not let a running executable be overwritten, so there the new one is placed
  // beside it, as "vyra_NEW_VERSION.exe", and the user finishes the swap by hand.
  const std::string destination = windows ? cli_path + "_NEW_VERSION.exe" : cli_path;
  auto downloaded = downloadObject(ctx, bucket, object, expected, destination);
  if (!downloaded) return downloaded.error();
  PendingFile& file = **downloaded;
  // `key` is set exactly when a publisher key is configured, because a failed parse or signature
  // download has already returned.
  if (key) {
    // This has to come before Commit, which puts the file at its final path.
    Error unsigned_error = VerifyDownload(*key, file.fd(), signature, SignatureObjectName(object));
    if (unsigned_error) {
      return Errorf("{} is not signed by the publisher: {}", release, unsigned_error.Text());
    }
    out.Info().Printf("The publisher's signature of {} verified.\n", release);
  }
  out.DebugPrinter().Printf("Blob {} downloaded to local file {}\n", object, cli_path);
  // One rename over the old file: at every moment a working program is at
  // the path.
  if (Error error = file.Commit()) return error;
  // On Windows the old program is still in place at this point, so the user is given the command
  // that swaps the two.
  if (windows) {
    spinner.Success("You have successfully downloaded the latest version.");
    out.Info().Print(
        "Now that you have downloaded the latest version run the following command to replace the "
        "old version: \n");
    out.Write("   " + out.Paint(" ", 93) + " " + out.Paint(SwapCommand(cli_path), 97) + "\n");
    out.Hint().Println("Validate the installation is complete with the following steps:");
    out.Write(" " + out.Paint("1:", 93) + " " +
              out.Paint(fmt::format("Ensure there is only one vyra.exe file in the {}/cli folder.",
                                    root_dir),
                        97) +
              "\n");
    out.Write(" " + out.Paint("2:", 93) + " " +
              out.Paint("Run vyra --version to see if your version matches the latest version: " +
                            Version,
                        97) +
              "\n");
  } else {
    spinner.Success(
        fmt::format("You have succesfully updated to the latest version: {}\n", Version));
  }
  // Recorded only after the commit, so a failed update is not noted as done. An error from here on
  // is returned although the new file is already in place.
  if (Error error = Config->SetUpdateCheckTime(now_seconds)) return error;
  return Config->SetUpdateVersion(Version);
}

}  // namespace vyra::updater
