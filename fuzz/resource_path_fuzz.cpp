// Feeds arbitrary text to the resource argument parser: a parsed argument
// always passes its own check, and parsing its path again gives it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resource/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vyra::resource::ParsePath(text);
  if (!parsed.ok()) {
    if (parsed.error().Text().empty()) __builtin_trap();
    return 0;
  }
  if (parsed->Validate()) __builtin_trap();
  if (parsed->Path().empty()) __builtin_trap();

  auto again = vyra::resource::ParsePath(parsed->Path());
  if (!again.ok()) __builtin_trap();
  if (again->Type() != parsed->Type() || again->Path() != parsed->Path()) __builtin_trap();

  // Only a microservice is ever rewritten, and only its separators.
  if (parsed->Type() != vyra::resource::ResourceType::kNeuron && parsed->Path() != text) {
    __builtin_trap();
  }
  if (parsed->Path().size() != text.size()) __builtin_trap();
  return 0;
}
