// The stored path-intent frames of a large change set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "volume/commit/path_intent_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frames = orvik::volume::read_path_intent_frames(std::string_view(reinterpret_cast<const char*>(data), size));
  // Each frame takes at least its one-byte length prefix.
  if (frames && frames->size() > size) std::abort();
  return 0;
}
