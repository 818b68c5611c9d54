#ifndef ORVIK_VOLUME_CONTENT_CONTENT_HASH_H_
#define ORVIK_VOLUME_CONTENT_CONTENT_HASH_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/blake3_hasher.h"

/// Content addressing: every stored object is named after the BLAKE3 hash
/// of its bytes.
namespace orvik::volume {

/// 64 lower-case hex characters of the BLAKE3 hash of `bytes`.
[[nodiscard]] std::string blake3_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string blake3_hex(std::string_view bytes);

/// A raw 32-byte hash as 64 lower-case hex characters.
[[nodiscard]] std::string hash_hex(const crypto::Blake3Digest& hash);

/// The store key of an object whose hex hash is `hash_hex`: its first two
/// characters, "/", then the whole hash ("ab12..." gives "ab/ab12...").
[[nodiscard]] std::string object_key_for(std::string_view hash_hex);

/// The 32 bytes of a hex digest: exactly 64 hex digits, either case.
[[nodiscard]] std::optional<crypto::Blake3Digest> parse_hex_digest(std::string_view text);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CONTENT_CONTENT_HASH_H_
