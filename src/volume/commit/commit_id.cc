/*
 * Produces UUID version 7 commit identities: a generator combines a millisecond clock with ten
 * random bytes, and format_uuid_v7 packs them into sixteen bytes and prints them as hex. By
 * default the clock is the system clock and the bytes come from getrandom, with std::random_device
 * filling whatever getrandom could not.
 */
#include "volume/commit/commit_id.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

namespace orvik::volume {
namespace {

std::uint64_t system_unix_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A system clock set before 1970 yields 0 instead of a wrapped unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Short reads continue from the filled offset and EINTR retries. Any other error stops the
    // loop, leaving the rest for the fallback.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == out.size()) return;
  // No getrandom (an old kernel or a seccomp filter): fall back to the
  // library's nondeterministic source rather than fail an identity.
  std::random_device device;
  // Only the unfilled tail comes from the device, and each value is truncated to its low byte.
  for (std::size_t i = filled; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string format_uuid_v7(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  std::array<std::uint8_t, 16> b{};
  // Writes the low 48 bits of unix_ms big-endian: b[0] takes bits 40..47 and b[5] bits 0..7. Any
  // higher bits are dropped.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0f));
  b[7] = random[1];
  // OR-ing after masking forces the top bits to binary 10, so b[8] always lies in 0x80..0xbf.
  b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3f));
  for (int i = 9; i < 16; ++i) b[i] = random[i - 6];
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0f];
  }
  return out;
}

CommitIdGenerator::CommitIdGenerator() : CommitIdGenerator(system_unix_ms, system_random) {}

CommitIdGenerator::CommitIdGenerator(Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

std::string CommitIdGenerator::next() const {
  std::array<std::uint8_t, 10> random{};
  // The random bytes are drawn before the clock is read.
  random_(random);
  return format_uuid_v7(clock_(), random);
}

}  // namespace orvik::volume
