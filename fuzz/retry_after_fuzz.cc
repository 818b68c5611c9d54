// The "retry-after" header value parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  // Whatever form the parser accepted, its result is in milliseconds and must be a multiple of
  // 1000.
  if (auto ms = orvik::http::parse_retry_after_ms(value)) {
    // Whole seconds only.
    if (*ms % 1000 != 0) std::abort();
  }
  return 0;
}
