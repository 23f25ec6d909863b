// Feeds arbitrary bytes to the reader of the release bucket's listing and
// the choice of a newer version made from its items. The items must be those
// of the JSON document, and a version offered must be one an item of the
// running system holds, newer than the running one and the newest there is;
// from that version, nothing newer is offered.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/update_check.h"

namespace {

using nlohmann::json;
using vyra::updater::Platform;
using vyra::updater::StorageObject;
using Version = std::array<std::int64_t, 3>;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string StringMember(const json& item, const char* name) {
  auto found = item.find(name);
  return found != item.end() && found->is_string() ? found->get<std::string>() : "";
}

// The version folder of an item of `platform`: "<os>/<arch>/<version>/...".
std::optional<std::string> VersionFolder(const std::string& name, const Platform& platform) {
  const std::string prefix = platform.OS + "/" + platform.Arch + "/";
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = name.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

void Choose(const std::vector<StorageObject>& items, const Platform& platform,
            const std::string& current) {
  auto found = vyra::updater::newVersionExistsInObjects(items, platform, current);
  auto running = vyra::updater::extractVersionParts(current);
  if (!running) {
    Check(!found);
    return;
  }
  // Every version folder of this system that reads as a version, and
  // whether one of three pieces does not.
  std::optional<Version> newest;
  bool unreadable = false;
  for (const auto& item : items) {
    auto folder = VersionFolder(item.Name, platform);
    if (!folder || std::count(folder->begin(), folder->end(), '.') != 2) continue;
    auto parts = vyra::updater::extractVersionParts(*folder);
    if (!parts) {
      unreadable = true;
      continue;
    }
    if (!newest || *parts > *newest) newest = *parts;
  }
  // One unreadable version folder fails the check rather than being passed over.
  Check(found.ok() == !unreadable);
  if (!found) {
    Check(!found.error().Text().empty());
    return;
  }
  const bool newer = newest && *newest > *running;
  Check(found->newer == newer);
  if (!found->newer) {
    Check(found->version.empty());
    return;
  }
  auto offered = vyra::updater::extractVersionParts(found->version);
  Check(offered.ok() && *offered == *newest);
  // The version offered, once running, finds nothing newer.
  auto again = vyra::updater::newVersionExistsInObjects(items, platform, found->version);
  Check(again.ok() && !again->newer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = vyra::updater::ParseStorageObjects(text);
  const json document = json::parse(text, nullptr, false);
  Check(items.ok() == !document.is_discarded());
  if (!items) {
    Check(!items.error().Text().empty());
    return 0;
  }

  // Objects of the "items" array, in order; a document without one has none.
  std::vector<StorageObject> expected;
  if (document.is_object()) {
    auto found = document.find("items");
    if (found != document.end() && found->is_array()) {
      for (const auto& item : *found) {
        if (!item.is_object()) continue;
        expected.push_back({StringMember(item, "name"), StringMember(item, "size"),
                            StringMember(item, "md5Hash")});
      }
    }
  }
  Check(items->size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Check((*items)[i].Name == expected[i].Name && (*items)[i].Size == expected[i].Size &&
          (*items)[i].Md5Hash == expected[i].Md5Hash);
  }

  Choose(*items, {"linux", "amd64"}, "4.0.266");
  Choose(*items, {"linux", "amd64"}, "0.0.0");
  // The system of the first item, so names of the fuzzer's making match too.
  if (!items->empty()) {
    const std::string& name = items->front().Name;
    std::size_t first = name.find('/');
    std::size_t second = first == std::string::npos ? first : name.find('/', first + 1);
    if (second != std::string::npos) {
      Choose(*items, {name.substr(0, first), name.substr(first + 1, second - first - 1)}, "1.2.3");
    }
  }
  return 0;
}
