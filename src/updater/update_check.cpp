/*
 * Decides whether the release bucket lists a version above the running one. PerformUpdateCheck
 * applies the daily limit; CheckForUpdates then vets the bucket address, fetches the listing,
 * parses it into objects and picks the highest version for the platform. A failing step ends the
 * check with its error, so a false `newer` means the check was skipped or found nothing higher.
 * The stored listing is replaced before versions are compared, so it is filled even when that
 * comparison fails.
 */
#include "updater/update_check.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/utsname.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace vyra::updater {
namespace {

// A missing member and one that is not a string both read as empty text, so a size given as a JSON
// number is lost.
std::string Member(const nlohmann::json& item, const char* key) {
  auto found = item.find(key);
  return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

Error CheckBucketAddress(std::string_view setting, std::string_view url) {
  auto parsed = http::ParseUrl(url);
  if (!parsed) {
    return Errorf("the release bucket address {} ({}): {}", url, setting, parsed.error().Text());
  }
  if (parsed->scheme == "https" || IsLoopbackHost(parsed->host)) return {};
  return Errorf(
      "the release bucket address {} ({}) is not https://; plain http:// is accepted only for a "
      "loopback host (127.0.0.0/8, ::1, localhost)",
      url, setting);
}

Platform RunningPlatform() {
  utsname names{};
  std::string machine = uname(&names) == 0 ? names.machine : "";
  // Machine names without a mapping below pass through unchanged; when uname fails the
  // architecture is empty.
  std::string arch = machine;
  if (machine == "x86_64") arch = "amd64";
  if (machine == "aarch64") arch = "arm64";
  if (machine == "i686" || machine == "i386") arch = "386";
#if defined(_WIN32)
  return {"windows", arch};
#elif defined(__APPLE__)
  return {"darwin", arch};
#else
  return {"linux", arch};
#endif
}

Result<std::vector<StorageObject>> ParseStorageObjects(std::string_view json) {
  // The false turns exceptions off: malformed text yields a discarded value, which the next check
  // turns into an error.
  nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded()) {
    return Errorf("update check: the release listing is not JSON");
  }
  std::vector<StorageObject> items;
  if (!document.is_object()) return items;
  auto found = document.find("items");
  if (found == document.end() || !found->is_array()) return items;
  for (const auto& item : *found) {
    if (!item.is_object()) continue;
    items.push_back({Member(item, "name"), Member(item, "size"), Member(item, "md5Hash")});
  }
  return items;
}

Result<std::array<std::int64_t, 3>> extractVersionParts(std::string_view version) {
  auto pieces = SplitText(version, '.');
  if (pieces.size() != 3) {
    return Errorf("update check: invalid version format {}", PrintablePeerText(version));
  }
  std::array<std::int64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view piece = pieces[i];
    // from_chars does not accept a leading plus sign, so one is dropped first.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // Requiring `end` to reach the end of the piece refuses trailing text such as "4x"; a number
    // too big for 64 bits fails through `error`.
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) {
      return Errorf("update check: invalid version number \"{}\" in {}",
                    PrintablePeerText(pieces[i]), PrintablePeerText(version));
    }
  }
  return parts;
}

Result<VersionFound> newVersionExistsInObjects(const std::vector<StorageObject>& items,
                                               const Platform& platform,
                                               const std::string& current) {
  auto running = extractVersionParts(current);
  if (!running) return running.error();
  std::optional<std::array<std::int64_t, 3>> best;
  for (const auto& item : items) {
    auto pieces = SplitText(item.Name, '/');
    if (pieces.size() < 3 || pieces[0] != platform.OS || pieces[1] != platform.Arch) continue;
    // Folders such as "latest" are passed over here, but a name with three pieces that are not all
    // numbers, such as "4.0.x", ends the whole search with an error below.
    if (SplitText(pieces[2], '.').size() != 3) continue;
    auto candidate = extractVersionParts(pieces[2]);
    if (!candidate) return candidate.error();
    // Arrays compare number by number from the left, so 4.0.10 ranks above 4.0.9, which a text
    // comparison would reverse.
    if (*candidate <= *running) continue;
    if (!best || *candidate > *best) best = *candidate;
  }
  if (!best) return VersionFound{};
  return VersionFound{true, fmt::format("{}.{}.{}", (*best)[0], (*best)[1], (*best)[2])};
}

Result<VersionFound> UpdateChecker::CheckForUpdates(const Context& ctx) {
  if (Error error = CheckBucketAddress("VYRA_STORAGE_API_URL", bucket_.api_url)) return error;
  http::Request request;
  request.url = bucket_.api_url + "/storage/v1/b/" + bucket_.bucket + "/o";
  auto response = http::Send(ctx, request, bucket_.http);
  if (!response) {
    return http::WithAddressHint(response.error(), "The release bucket", bucket_.api_url,
                                 "VYRA_STORAGE_API_URL");
  }
  auto items = ParseStorageObjects(response->body);
  if (!items) return items.error();
  listing_ = *items;
  auto found = newVersionExistsInObjects(listing_, platform_, CurrentVersion);
  if (!found) return found.error();
  if (!found->newer) return VersionFound{false, CurrentVersion};
  return found;
}

Result<VersionFound> UpdateManager::PerformUpdateCheck(const Context& ctx, bool overrideTimeCheck,
                                                       std::int64_t now_seconds) {
  // Exactly 86400 seconds still counts as too early. A skipped check answers with an empty
  // version, unlike a completed one that found nothing newer.
  if (!overrideTimeCheck && now_seconds - LastUpdated <= 86400) return VersionFound{};
  return checker_.CheckForUpdates(ctx);
}

}  // namespace vyra::updater
