// The release check over a listing, and downloads checked against it, with a
// real HTTP server on loopback playing the release bucket.
#include "updater/update_check.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "http/server.h"
#include "support/temp_dir.h"
#include "updater/installer.h"

namespace vyra::updater {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Only the names matter to the tests that use this; the size and the digest are fillers.
std::vector<StorageObject> Objects(std::initializer_list<const char*> names) {
  std::vector<StorageObject> items;
  for (const char* name : names) items.push_back({name, "1", "x"});
  return items;
}

TEST(VersionParts, ThreeDecimalNumbers) {
  EXPECT_EQ(*extractVersionParts("4.0.266"), (std::array<std::int64_t, 3>{4, 0, 266}));
  // Each part may carry a sign, so this text gives 1, -2 and 3 rather than an error.
  EXPECT_EQ(*extractVersionParts("+1.-2.3"), (std::array<std::int64_t, 3>{1, -2, 3}));
  auto dev = extractVersionParts("DEV");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().Text(), "update check: invalid version format DEV");
  // Too few parts, too many, a part that is not a number and an empty part are each refused.
  for (const char* bad : {"1.2", "1.2.3.4", "1.x.3", "1..3", "4.0.x"}) {
    EXPECT_FALSE(extractVersionParts(bad).ok()) << bad;
  }
}

TEST(NewVersion, TheHighestReleaseOfThisPlatformAboveTheRunningOne) {
  const Platform windows{"windows", "arm"};
  struct Case {
    std::vector<StorageObject> items;
    bool newer;
    std::string version;
  };
  // The version is the third part of the object name and is compared number by number, so 4.1.0
  // beats 4.0.267. An equal version is not newer, a latest folder and names with too few parts are
  // passed over, and platform names match by exact case. When nothing is newer the version stays
  // empty.
  for (const Case& c : std::vector<Case>{
           {Objects({"windows/arm/4.0.267/a", "windows/arm/4.1.0/b"}), true, "4.1.0"},
           {Objects({"linux/amd64/9.9.9/x", "windows/arm/4.0.266/a"}), false, ""},
           {Objects({"windows/arm/latest/vyra.exe", "noslashes", "windows/arm"}), false, ""},
           {Objects({"Windows/arm/9.0.0/a", "windows/ARM/9.0.0/a", "windows/arm/4.0.265/a"}), false,
            ""},
       }) {
    auto found = newVersionExistsInObjects(c.items, windows, "4.0.266");
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(found->newer, c.newer);
    EXPECT_EQ(found->version, c.version);
  }
  // A release folder that is not three numbers stops the check.
  EXPECT_FALSE(
      newVersionExistsInObjects(Objects({"windows/arm/4.0.x/a"}), windows, "4.0.266").ok());
  // The running version is parsed even when the listing is empty, so a build named DEV gets an
  // error rather than a quiet "nothing newer".
  EXPECT_FALSE(newVersionExistsInObjects({}, windows, "DEV").ok());
}

TEST(Listing, ItemsAreReadAndAnErrorDocumentHasNone) {
  auto items = ParseStorageObjects(
      R"({"kind":"storage#objects","items":[{"name":"linux/amd64/latest/vyra","size":"12",)"
      R"("md5Hash":"abc=","bucket":"b","unknown":1}]})");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Name, "linux/amd64/latest/vyra");
  EXPECT_EQ((*items)[0].Size, "12");
  EXPECT_EQ((*items)[0].Md5Hash, "abc=");
  // A JSON document without items parses to an empty list, so at this level an error answer looks
  // like an empty bucket. Text that is not JSON fails.
  EXPECT_TRUE(ParseStorageObjects(R"({"error":{"code":404}})")->empty());
  EXPECT_FALSE(ParseStorageObjects("<html>").ok());
}

TEST(Installer, WindowsSwapCommandAndObjectNames) {
  // The command adds .exe to the path it is given and turns the slashes into backslashes. The
  // second argument of ren is a bare file name, since ren takes no path there.
  EXPECT_EQ(SwapCommand("C:/Users/b/vyra.build/cli/vyra"),
            "del C:\\Users\\b\\vyra.build\\cli\\vyra.exe && ren "
            "C:\\Users\\b\\vyra.build\\cli\\vyra_NEW_VERSION.exe vyra.exe");
  EXPECT_EQ(LatestObjectName({"windows", "arm"}), "windows/arm/latest/vyra.exe");
  EXPECT_EQ(LatestObjectName({"linux", "amd64"}), "linux/amd64/latest/vyra");
}

std::string Md5Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  // An MD5 digest has 16 bytes, which become 24 Base64 characters and a NUL, so 32 bytes hold
  // them. The resize cuts the string to the 24.
  std::string out(32, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, size));
  return out;
}

// A bucket on loopback: the listing at /storage/v1/b/releases/o and the
// objects at /releases/<name>.
class Bucket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the fixture and reads its fields at each request, so a test changes
    // what the bucket serves by assigning to them between calls, without a restart.
    auto server = http::Server::Start({}, [this](const http::ServerRequest& request) {
      ++requests_;
      if (request.path == "/storage/v1/b/releases/o")
        return http::ServerResponse{200, {}, listing_};
      if (request.path == "/releases/linux/amd64/latest/vyra") {
        return http::ServerResponse{status_, {}, object_};
      }
      if (request.path == "/releases/linux/amd64/latest/vyra.sig") {
        return http::ServerResponse{signature_status_, {}, signature_};
      }
      return http::ServerResponse{404, {}, "no such object"};
    });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    // The port is known only once the server has started, so the address is put together
    // afterwards. Listing and downloads share this one server.
    bucket_.api_url = "http://127.0.0.1:" + std::to_string(server_->port());
    bucket_.download_url = bucket_.api_url;
    bucket_.bucket = "releases";
    bucket_.http.io_timeout = std::chrono::seconds(10);
  }

  // Builds the listing entry that truly describes the given bytes. A test gets a mismatch by
  // serving other bytes than the ones passed here.
  StorageObject Entry(const std::string& bytes) const {
    return {"linux/amd64/latest/vyra", std::to_string(bytes.size()), Md5Base64(bytes)};
  }

  std::string listing_;
  std::string object_;
  int status_ = 200;
  std::string signature_;
  // The signature object is absent unless a test sets this status.
  int signature_status_ = 404;
  // Atomic, so that the handler may count on another thread than the one on which the test reads
  // the number.
  std::atomic<int> requests_{0};
  BucketSettings bucket_;
  // Declared after the fields the handler reads, so it is destroyed before them.
  std::unique_ptr<http::Server> server_;
  TempDir dir_;
};

TEST_F(Bucket, TheListingIsReadAtMostOnceADay) {
  listing_ = R"({"items":[{"name":"linux/amd64/4.0.267/vyra"}]})";
  UpdateManager manager(1000, "4.0.266", {"linux", "amd64"}, bucket_);
  // The last check was at 1000. Exactly 86400 seconds later the day is not yet over, so the answer
  // is "not newer" without a request; one second more and the listing is fetched. The request
  // count tells a skipped check from one that found nothing.
  auto quiet = manager.PerformUpdateCheck(Context(), false, 1000 + 86400);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->newer);
  EXPECT_EQ(requests_, 0);
  auto checked = manager.PerformUpdateCheck(Context(), false, 1000 + 86401);
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  EXPECT_TRUE(checked->newer);
  EXPECT_EQ(checked->version, "4.0.267");
  EXPECT_EQ(requests_, 1);

  listing_ = R"({"items":[]})";
  // UpdateChecker is called directly here, without the once-a-day gate. With no release listed it
  // reports the running version, not an empty one.
  auto none = UpdateChecker("4.0.266", {"linux", "amd64"}, bucket_).CheckForUpdates(Context());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->version, "4.0.266");
}

TEST_F(Bucket, ADownloadIsKeptOnlyWhenItMatchesTheListing) {
  object_ = std::string(100000, 'v') + "the new program";
  const std::string target = dir_.Join("vyra");
  const std::string object = "linux/amd64/latest/vyra";
  auto downloaded = downloadObject(Context(), bucket_, object, Entry(object_), target);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Text();
  // Checked, and still not at its path until committed.
  EXPECT_FALSE(std::filesystem::exists(target));
  // Commit returns an error that tests true on failure, so ASSERT_FALSE means that the file was
  // put in place.
  ASSERT_FALSE((*downloaded)->Commit());
  EXPECT_EQ(ReadFile(target), object_);
  // The folder has to be empty again, because the cases below take an empty folder as proof that a
  // failed download left nothing behind.
  std::filesystem::remove(target);

  struct Case {
    std::string served;
    int status;
    StorageObject expected;
    std::string error;
  };
  // A copy is needed because the loop overwrites object_ with what each case serves, while the
  // expected entries go on describing the good bytes.
  const std::string good = object_;
  auto listed_as = [&](std::string size) {
    return StorageObject{object, std::move(size), Md5Base64(good)};
  };
  // The good object has 100000 + 15 = 100015 bytes. The second case keeps that length and changes
  // the content, so only the digest can catch it. The last three serve good bytes under a bad
  // listed size: a negative number, a text that is not plain digits, and one byte above the limit
  // of 1073741824.
  for (const Case& c : std::vector<Case>{
           {good.substr(0, 5000), 200, Entry(good), "has 5000 bytes where the listing gives"},
           {std::string(good.size(), 'x'), 200, Entry(good), "does not match the listing's MD5"},
           {good, 404, Entry(good), "answered HTTP status 404"},
           {good, 200, {object, "", ""}, "gives no size and digest"},
           // One byte more than listed is already too much.
           {good + "x", 200, Entry(good),
            "the download of linux/amd64/latest/vyra is larger than the 100015 bytes the listing "
            "gives"},
           {good, 200, listed_as("-1"), "gives -1 as the size of linux/amd64/latest/vyra"},
           {good, 200, listed_as("1e6"), "gives 1e6 as the size"},
           {good, 200, listed_as("1073741825"),
            "gives 1073741825 as the size of linux/amd64/latest/vyra; a release has at most "
            "1073741824 bytes"},
       }) {
    object_ = c.served;
    status_ = c.status;
    auto failed = downloadObject(Context(), bucket_, object, c.expected, target);
    ASSERT_FALSE(failed.ok()) << c.error;
    EXPECT_NE(failed.error().Text().find(c.error), std::string::npos) << failed.error().Text();
    // Neither the target nor a partly written file beside it may survive a failure.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << c.error;
  }
}

TEST_F(Bucket, TheSignatureObjectIsSmallAndMissingOneIsToldApart) {
  const std::string object = "linux/amd64/latest/vyra";
  struct Case {
    int status;
    std::string served;
    std::string error;  // empty: the signature is taken
  };
  // A 404 gets its own message, naming the absent object, although its page is 2000 bytes long and
  // so within the 4096 byte limit. Other statuses are reported by number. A body of 63 bytes is
  // read and refused for its length, while one of 1048576 bytes is refused as too large.
  for (const Case& c : std::vector<Case>{
           {200, std::string(64, 's'), ""},
           // The bucket's own page for an object it does not have.
           {404, std::string(2000, '<'), "the bucket has no signature object " + object + ".sig"},
           {200, std::string(63, 's'),
            "the signature object " + object + ".sig has 63 bytes where a signature has 64"},
           {200, std::string(1 << 20, 's'),
            "the signature object " + object + ".sig is larger than 4096 bytes"},
           {500, "", "answered HTTP status 500"},
       }) {
    signature_status_ = c.status;
    signature_ = c.served;
    auto signature = downloadSignature(Context(), bucket_, object);
    if (c.error.empty()) {
      ASSERT_TRUE(signature.ok()) << signature.error().Text();
      EXPECT_EQ(*signature, c.served);
    } else {
      ASSERT_FALSE(signature.ok()) << c.error;
      EXPECT_NE(signature.error().Text().find(c.error), std::string::npos)
          << signature.error().Text();
    }
  }
}

TEST(DownloadLimits, TheTimeLimitGrowsWithTheListedSize) {
  using std::chrono::seconds;
  struct Case {
    std::uint64_t size;
    seconds floor;
    seconds limit;
  };
  // The limit is the floor plus one second for each full 65536 bytes. So 65535 bytes add nothing,
  // 65536 add one second, 50 MiB add 52428800 / 65536 = 800, and the largest release, 1073741824
  // bytes, adds 16384.
  for (const Case& c : std::vector<Case>{
           {0, seconds(60), seconds(60)},
           {65535, seconds(60), seconds(60)},
           {65536, seconds(60), seconds(61)},
           {50 * 1024 * 1024, seconds(60), seconds(60 + 800)},
           {kMaxReleaseBytes, seconds(60), seconds(60 + 16384)},
           {1000, seconds(2), seconds(2)},
       }) {
    EXPECT_EQ(DownloadTimeLimit(c.size, c.floor), c.limit) << c.size;
  }
}

TEST(BucketAddress, HttpsOrPlainHttpToALoopbackHostOnly) {
  for (const char* accepted :
       {"https://storage.example.com", "HTTPS://storage.example.com:8443", "http://127.0.0.1:9",
        "http://127.200.3.4", "http://[::1]:8080", "http://localhost:1", "http://LocalHost"}) {
    EXPECT_FALSE(CheckBucketAddress("VYRA_STORAGE_API_URL", accepted)) << accepted;
  }
  for (const char* refused : {"http://storage.example.com", "http://127.0.0.1.example.com",
                              "http://localhost.example.com", "http://0.0.0.0:9", "http://10.0.0.1",
                              "http://[::ffff:10.0.0.1]", "http://128.0.0.1"}) {
    // The error names both the address and the setting it came from, so the user can tell which
    // variable to change.
    Error error = CheckBucketAddress("VYRA_STORAGE_API_URL", refused);
    ASSERT_TRUE(error) << refused;
    EXPECT_EQ(error.Text(),
              std::string("the release bucket address ") + refused +
                  " (VYRA_STORAGE_API_URL) is not https://; plain http:// is accepted "
                  "only for a loopback host (127.0.0.0/8, ::1, localhost)");
  }
  EXPECT_TRUE(CheckBucketAddress("VYRA_STORAGE_DOWNLOAD_URL", "ftp://storage.example.com"));
  // An address without a scheme is refused too, not taken as https.
  EXPECT_TRUE(CheckBucketAddress("VYRA_STORAGE_DOWNLOAD_URL", "storage.example.com"));
}

}  // namespace
}  // namespace vyra::updater
