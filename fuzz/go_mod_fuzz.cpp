// Feeds arbitrary bytes to the go.mod parser: it must neither crash nor hang,
// and whatever it accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gomod/go_mod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vyra::ParseGoModText(text);
  if (!parsed.ok()) {
    // Every failure explains itself.
    if (parsed.error().Text().empty()) std::abort();
    return 0;
  }
  // A parsed file always names its module, and no entry is left half-filled.
  if (parsed->module_path.empty()) std::abort();
  for (const auto& retract : parsed->retract) {
    if (retract.low.empty() || retract.high.empty()) std::abort();
  }
  for (const auto& replace : parsed->replace) {
    if (replace.old_path.empty() || replace.new_path.empty()) std::abort();
  }
  return 0;
}
