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

std::vector<StorageObject> Objects(std::initializer_list<const char*> names) {
  std::vector<StorageObject> items;
  for (const char* name : names) items.push_back({name, "1", "x"});
  return items;
}

TEST(VersionParts, ThreeDecimalNumbers) {
  EXPECT_EQ(*extractVersionParts("4.0.266"), (std::array<std::int64_t, 3>{4, 0, 266}));
  EXPECT_EQ(*extractVersionParts("+1.-2.3"), (std::array<std::int64_t, 3>{1, -2, 3}));
  auto dev = extractVersionParts("DEV");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().Text(), "update check: invalid version format DEV");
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
  EXPECT_TRUE(ParseStorageObjects(R"({"error":{"code":404}})")->empty());
  EXPECT_FALSE(ParseStorageObjects("<html>").ok());
}

TEST(Installer, WindowsSwapCommandAndObjectNames) {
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
  std::string out(32, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, size));
  return out;
}

// A bucket on loopback: the listing at /storage/v1/b/releases/o and the
// objects at /releases/<name>.
class Bucket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = http::Server::Start({}, [this](const http::ServerRequest& request) {
      ++requests_;
      if (request.path == "/storage/v1/b/releases/o")
        return http::ServerResponse{200, {}, listing_};
      if (request.path == "/releases/linux/amd64/latest/vyra") {
        return http::ServerResponse{status_, {}, object_};
      }
      return http::ServerResponse{404, {}, "no such object"};
    });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    bucket_.api_url = "http://127.0.0.1:" + std::to_string(server_->port());
    bucket_.download_url = bucket_.api_url;
    bucket_.bucket = "releases";
    bucket_.http.io_timeout = std::chrono::seconds(10);
  }

  StorageObject Entry(const std::string& bytes) const {
    return {"linux/amd64/latest/vyra", std::to_string(bytes.size()), Md5Base64(bytes)};
  }

  std::string listing_;
  std::string object_;
  int status_ = 200;
  std::atomic<int> requests_{0};
  BucketSettings bucket_;
  std::unique_ptr<http::Server> server_;
  TempDir dir_;
};

TEST_F(Bucket, TheListingIsReadAtMostOnceADay) {
  listing_ = R"({"items":[{"name":"linux/amd64/4.0.267/vyra"}]})";
  UpdateManager manager(1000, "4.0.266", {"linux", "amd64"}, bucket_);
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
  auto none = UpdateChecker("4.0.266", {"linux", "amd64"}, bucket_).CheckForUpdates(Context());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->version, "4.0.266");
}

TEST_F(Bucket, ADownloadIsKeptOnlyWhenItMatchesTheListing) {
  object_ = std::string(100000, 'v') + "the new program";
  const std::string target = dir_.Join("vyraNewVersion");
  const std::string object = "linux/amd64/latest/vyra";
  ASSERT_FALSE(downloadObject(Context(), bucket_, object, Entry(object_), target));
  EXPECT_EQ(ReadFile(target), object_);

  struct Case {
    std::string served;
    int status;
    StorageObject expected;
    std::string error;
  };
  const std::string good = object_;
  for (const Case& c : std::vector<Case>{
           {good.substr(0, 5000), 200, Entry(good), "has 5000 bytes where the listing gives"},
           {std::string(good.size(), 'x'), 200, Entry(good), "does not match the listing's MD5"},
           {good, 404, Entry(good), "answered HTTP status 404"},
           {good, 200, {object, "", ""}, "gives no size and digest"},
       }) {
    object_ = c.served;
    status_ = c.status;
    std::filesystem::remove(target);
    Error error = downloadObject(Context(), bucket_, object, c.expected, target);
    ASSERT_TRUE(error) << c.error;
    EXPECT_NE(error.Text().find(c.error), std::string::npos) << error.Text();
    EXPECT_FALSE(std::filesystem::exists(target)) << c.error;
  }
}

}  // namespace
}  // namespace vyra::updater
