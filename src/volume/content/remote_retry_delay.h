#ifndef ORVIK_VOLUME_CONTENT_REMOTE_RETRY_DELAY_H_
#define ORVIK_VOLUME_CONTENT_REMOTE_RETRY_DELAY_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace orvik::volume {

/// SipHash-1-3 (one compression round, three finalization rounds) under the
/// given 128-bit key, as in https://github.com/veorq/SipHash with cROUNDS=1,
/// dROUNDS=3.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0,
                                      std::uint64_t k1 = 0);

/// The wait after a failed attempt of a remote ranged GET, deterministic per
/// (url, offset, attempt): base = 100 ms x attempt, plus a jitter of up to a
/// quarter of it taken from SipHash-1-3 (all-zero key) of the URL's bytes,
/// the byte 0xFF, then offset and attempt as 8 little-endian bytes each.
/// Attempt 1 waits 100 to 125 ms, attempt 2 200 to 250 ms.
[[nodiscard]] std::uint64_t remote_retry_delay_ms(std::string_view url, std::uint64_t offset, std::uint64_t attempt);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CONTENT_REMOTE_RETRY_DELAY_H_
