#ifndef ORVIK_VOLUME_PACK_DATA_PACK_H_
#define ORVIK_VOLUME_PACK_DATA_PACK_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "crypto/blake3_hasher.h"

/// Data packs: many small files stored as one object.
///
///   offset 0      "ODP1"
///   offset 4      head length H, 4 bytes little-endian
///   offset 8      head: CBOR map {"entries": [{"hash": h, "length": n,
///                 "offset": body offset}, ...] sorted by hash,
///                 "total_body_len": B}, shortest-form heads throughout
///   offset 8 + H  body: member bytes in append order, no padding
///
/// A reader fetches a member by its absolute offset and length without
/// parsing the head; the head makes a pack self-describing.
namespace orvik::volume {

/// One distinct member: its BLAKE3 hash, offset and length.
struct PackEntry {
  crypto::Blake3Digest hash{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const PackEntry&) const = default;
};

/// The finished pack.
struct SealedDataPack {
  /// Sorted by ascending hash; offsets count from the pack's first byte.
  std::vector<PackEntry> entries;
  /// The whole object, shared by every upload attempt.
  std::shared_ptr<const std::string> bytes;
  /// BLAKE3 of `bytes`; its hex form is the pack id.
  crypto::Blake3Digest hash{};

  [[nodiscard]] std::string_view view() const { return bytes ? std::string_view(*bytes) : std::string_view(); }
  /// The entry holding content with this hash (binary search), if any.
  [[nodiscard]] std::optional<PackEntry> entry_for(const crypto::Blake3Digest& hash) const;
};

/// A pack under construction.
class DataPackBuilder {
 public:
  /// Largest member: lengths travel as 32-bit values.
  static constexpr std::uint64_t kMaxMemberLength = 0xffffffffULL;
  /// "ODP1" and the head length.
  static constexpr std::uint64_t kPreambleSize = 8;

  enum class AppendResult : std::uint8_t {
    kAdded,
    /// Content with this hash is already in the pack; its entry serves both.
    kDuplicate,
    /// Longer than kMaxMemberLength: nothing was appended.
    kTooLong,
  };

  /// Whether one more distinct member of `length` bytes keeps the sealed
  /// pack within `max_pack_bytes` (magic, head and body included). Exact:
  /// sealing after appending only members that fit never exceeds the bound.
  /// A member whose content is already in the pack is counted as new.
  [[nodiscard]] bool fits(std::uint64_t length, std::uint64_t max_pack_bytes) const;

  /// The sealed size if one more distinct member of `length` bytes were
  /// appended now (computed from running totals, without building the head).
  [[nodiscard]] std::uint64_t sealed_size_after(std::uint64_t length) const;

  /// Adds a member unless its hash is already in the pack. `hash` must be
  /// the BLAKE3 hash of `bytes`.
  AppendResult append(const crypto::Blake3Digest& hash, std::span<const std::uint8_t> bytes);
  AppendResult append(const crypto::Blake3Digest& hash, std::string_view bytes);

  [[nodiscard]] std::size_t entry_count() const { return entries_.size(); }
  [[nodiscard]] std::uint64_t body_size() const { return body_.size(); }

  /// Writes the head and the body into one buffer of the exact size, hashes
  /// it, and turns body offsets into absolute ones. Consumes the builder.
  [[nodiscard]] SealedDataPack seal() &&;

 private:
  std::string body_;
  std::vector<PackEntry> entries_;  // append order, body-relative offsets
  struct DigestHash {
    // The digest is already uniformly distributed: its first bytes will do.
    std::size_t operator()(const crypto::Blake3Digest& digest) const;
  };
  std::unordered_set<crypto::Blake3Digest, DigestHash> seen_;
  std::uint64_t head_entries_size_ = 0;
};

/// What a strict reading of a pack's preamble and head finds.
struct DataPackIndex {
  std::uint64_t head_length = 0;
  std::uint64_t body_length = 0;
  /// As written (sorted by hash), with absolute offsets.
  std::vector<PackEntry> entries;
};

/// Reads the preamble and head of a whole pack and checks them against the
/// format: magic, head inside the object, exactly the map the writer
/// produces (keys, order, shortest forms), 32-byte hashes in strictly
/// ascending order, every member inside the body, and "total_body_len"
/// equal to the bytes after the head. Member bytes are not hashed.
[[nodiscard]] std::expected<DataPackIndex, std::string> read_data_pack_index(std::span<const std::uint8_t> pack);
[[nodiscard]] std::expected<DataPackIndex, std::string> read_data_pack_index(std::string_view pack);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_PACK_DATA_PACK_H_
