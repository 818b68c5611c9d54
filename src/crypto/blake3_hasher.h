#ifndef ORVIK_CRYPTO_BLAKE3_HASHER_H_
#define ORVIK_CRYPTO_BLAKE3_HASHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvik::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

/// Incremental BLAKE3 over the reference C implementation (SIMD chosen at run time).
class Blake3Hasher {
 public:
  Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);
  ~Blake3Hasher();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  [[nodiscard]] Blake3Digest finalize() const;
  [[nodiscard]] std::string finalize_hex() const;

 private:
  // Holds a blake3_hasher; kept opaque so the C header stays out of ours.
  alignas(16) std::array<std::byte, 1920> state_;
};

[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> bytes);
/// Lower-case hexadecimal digest, 64 characters.
[[nodiscard]] std::string blake3_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string blake3_hex(std::string_view bytes);
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvik::crypto

#endif  // ORVIK_CRYPTO_BLAKE3_HASHER_H_
