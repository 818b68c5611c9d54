#ifndef ORVIK_VOLUME_PACK_CBOR_H_
#define ORVIK_VOLUME_PACK_CBOR_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

/// The small subset of CBOR (RFC 8949) that data-pack heads use: unsigned
/// integers, byte and text strings, definite arrays and maps, every head in
/// its shortest form. Pure byte code: no I/O.
namespace orvik::volume::cbor {

/// Major types (RFC 8949 section 3.1).
enum class Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

/// Bytes of the shortest head of `value`: 1 (below 24), 2, 3, 5 or 9.
[[nodiscard]] constexpr std::size_t head_size(std::uint64_t value) {
  if (value < 24) return 1;
  if (value <= 0xff) return 2;
  if (value <= 0xffff) return 3;
  if (value <= 0xffffffffULL) return 5;
  return 9;
}

/// Appends the shortest head of (major, value) to `out`.
void write_head(std::string& out, Major major, std::uint64_t value);

/// Appends a text string (head and bytes).
void write_text(std::string& out, std::string_view text);

/// Reads one buffer front to back, accepting only what the writer above
/// produces: shortest-form heads, definite lengths. Every length is checked
/// against the bytes that remain before anything is taken, so no input can
/// make a caller allocate more than the input's own size.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  /// The head of the next item, which must have major type `major`.
  [[nodiscard]] std::expected<std::uint64_t, std::string> read_head(Major major);
  /// An unsigned integer.
  [[nodiscard]] std::expected<std::uint64_t, std::string> read_unsigned() { return read_head(Major::kUnsigned); }
  /// A byte string; the view points into the buffer.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> read_bytes();
  /// A text string equal to `expected` (map keys).
  [[nodiscard]] std::expected<void, std::string> expect_text(std::string_view expected);

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }

 private:
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> take(std::uint64_t length);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace orvik::volume::cbor

#endif  // ORVIK_VOLUME_PACK_CBOR_H_
