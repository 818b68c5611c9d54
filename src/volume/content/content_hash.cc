/*
 * Derives hex names and store keys from BLAKE3 digests, and parses hex back into the 32 raw bytes.
 */
#include "volume/content/content_hash.h"

namespace orvik::volume {
namespace {

// Value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return crypto::blake3_hex(bytes); }

std::string blake3_hex(std::string_view bytes) { return crypto::blake3_hex(bytes); }

std::string hash_hex(const crypto::Blake3Digest& hash) { return crypto::to_hex(hash); }

std::string object_key_for(std::string_view hash_hex) {
  std::string key;
  // Reserves room for the two prefix characters and the slash; substr takes fewer prefix
  // characters from a shorter input instead of failing.
  key.reserve(hash_hex.size() + 3);
  key.append(hash_hex.substr(0, 2));
  key += '/';
  key.append(hash_hex);
  return key;
}

std::optional<crypto::Blake3Digest> parse_hex_digest(std::string_view text) {
  crypto::Blake3Digest out;
  // Length is checked first, so every index below stays in range; 63 or 65 characters fail here.
  if (text.size() != 2 * out.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The even position is the high nibble: "A3" gives 0xA3.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace orvik::volume
