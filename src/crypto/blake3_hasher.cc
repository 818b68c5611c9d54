/*
 * Wraps the reference C BLAKE3 hasher in a fixed byte buffer: the constructor placement-constructs
 * and initialises a blake3_hasher inside state_, and the raw helpers recover a pointer to it for
 * every update and finalize. Copying copies the buffer's bytes, which duplicates the hash state.
 * finalize is const, so finalizing leaves the state as it was; the free functions hash a whole
 * input in one pass and render digests as lower-case hex.
 */
#include "crypto/blake3_hasher.h"

#include <blake3.h>

#include <cstring>
#include <new>

namespace orvik::crypto {
namespace {

// Fails the build if the C struct outgrows the buffer reserved in the header.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher::state_ is too small");

blake3_hasher* raw(std::array<std::byte, 1920>& state) {
  // std::launder is needed because the object was created by placement new inside a byte array and
  // is reached through a reinterpret_cast.
  return std::launder(reinterpret_cast<blake3_hasher*>(state.data()));
}
const blake3_hasher* raw(const std::array<std::byte, 1920>& state) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(state.data()));
}

}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_.data()) blake3_hasher); }
// The bytewise copy carries the whole hash state, so the copy and the original continue
// independently.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) : state_(other.state_) {}
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) = default;
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(raw(state_), bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(raw(state_), bytes.data(), bytes.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(raw(state_), out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return to_hex(blake3(bytes)); }

std::string blake3_hex(std::string_view bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize_hex();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: a byte 0xa5 becomes 'a' then '5', giving two characters per byte.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace orvik::crypto
