#include "updater/installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console/spinner.h"
#include "util/text.h"

namespace vyra::updater {
namespace {

std::string Base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};

}  // namespace

std::string LatestObjectName(const Platform& platform) {
  return platform.OS + "/" + platform.Arch +
         (platform.OS == "windows" ? "/latest/vyra.exe" : "/latest/vyra");
}

std::string SwapCommand(const std::string& cli_path) {
  std::string command = fmt::format("del {0}.exe && ren {0}_NEW_VERSION.exe vyra.exe", cli_path);
  std::replace(command.begin(), command.end(), '/', '\\');
  return command;
}

Error downloadObject(const Context& ctx, const BucketSettings& bucket, const std::string& object,
                     const StorageObject& expected, const std::string& destination) {
  // Only an object the listing vouches for is taken.
  if (expected.Name != object || expected.Md5Hash.empty() || expected.Size.empty()) {
    return Errorf("the release listing gives no size and digest for {}", object);
  }
  int fd = open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Errorf("os.Create: open {}: {}", destination, std::strerror(errno));
  auto discard = [&](Error error) {
    close(fd);
    unlink(destination.c_str());
    return error;
  };
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
    return discard(Errorf("cannot compute the MD5 digest of the download"));
  }
  std::uint64_t received = 0;
  http::Request request;
  request.url = bucket.download_url + "/" + bucket.bucket + "/" + object;
  auto response = http::SendToSink(ctx, request, bucket.http, [&](std::string_view piece) {
    received += piece.size();
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t written = write(fd, piece.data() + done, piece.size() - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return Errorf("io.Copy: write {}: {}", destination, std::strerror(errno));
      }
      done += static_cast<std::size_t>(written);
    }
    return Error();
  });
  if (!response) return discard(response.error());
  if (response->status != 200) {
    return discard(Errorf("downloading {} answered HTTP status {}", request.url, response->status));
  }
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_size = 0;
  EVP_DigestFinal_ex(digest.get(), md5, &md5_size);
  if (std::to_string(received) != expected.Size) {
    return discard(Errorf("the download of {} has {} bytes where the listing gives {}", object,
                          received, PrintablePeerText(expected.Size)));
  }
  if (Base64(md5, md5_size) != expected.Md5Hash) {
    return discard(Errorf("the download of {} does not match the listing's MD5 digest", object));
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int saved = errno;
    unlink(destination.c_str());
    return Errorf("f.Close: {}", std::strerror(saved));
  }
  return {};
}

Error CLIInstaller::Install(const Context& ctx) const {
  console::Console& out = *console;
  console::Spinner spinner(out);
  spinner.Start("Updating Vyra command line interface...");
  const std::string cli_path = root_dir + "/cli/vyra";
  const std::string object = LatestObjectName(platform);
  StorageObject expected;
  for (const auto& item : listing) {
    if (item.Name == object) expected = item;
  }
  if (platform.OS == "windows") {
    const std::string downloaded = cli_path + "_NEW_VERSION.exe";
    if (Error error = downloadObject(ctx, bucket, object, expected, downloaded)) return error;
    out.DebugPrinter().Printf("Blob {} downloaded to local file {}\n", object, cli_path);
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
    const std::string downloaded = cli_path + "NewVersion";
    if (Error error = downloadObject(ctx, bucket, object, expected, downloaded)) return error;
    out.DebugPrinter().Printf("Blob {} downloaded to local file {}\n", object, cli_path);
    if (chmod(downloaded.c_str(), 0755) != 0) {
      int saved = errno;
      unlink(downloaded.c_str());
      return Errorf("chmod {}: {}", downloaded, std::strerror(saved));
    }
    // One rename over the old executable: at every moment a working program
    // is at the path.
    if (std::rename(downloaded.c_str(), cli_path.c_str()) != 0) {
      int saved = errno;
      unlink(downloaded.c_str());
      return Errorf("rename {} {}: {}", downloaded, cli_path, std::strerror(saved));
    }
    spinner.Success(
        fmt::format("You have succesfully updated to the latest version: {}\n", Version));
  }
  if (Error error = Config->SetUpdateCheckTime(now_seconds)) return error;
  return Config->SetUpdateVersion(Version);
}

}  // namespace vyra::updater
