/*
 * Builds and parses data packs: one object laid out as the magic "ODP1", a 4-byte little-endian
 * head length, a CBOR head map and the concatenated member bytes. DataPackBuilder appends members
 * in arrival order, rejects repeated hashes, and keeps a running size of the entry heads so that
 * fits() can predict the sealed size without encoding anything. seal() sorts the entries by hash,
 * writes the head, hashes the whole object and shifts member offsets from body-relative to
 * object-relative. SealedDataPack::entry_for and read_data_pack_index both rely on that strictly
 * ascending hash order.
 */
#include "volume/pack/data_pack.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "volume/pack/cbor.h"

namespace orvik::volume {
namespace {

constexpr std::string_view kMagic = "ODP1";
constexpr std::string_view kEntriesKey = "entries";
constexpr std::string_view kHashKey = "hash";
constexpr std::string_view kLengthKey = "length";
constexpr std::string_view kOffsetKey = "offset";
constexpr std::string_view kTotalBodyLenKey = "total_body_len";

// Map head (1) and the key "entries" (1 + 7).
constexpr std::uint64_t kHeadOpening = 1 + 1 + kEntriesKey.size();
// The key "total_body_len" (1 + 14).
constexpr std::uint64_t kTotalKeySize = 1 + kTotalBodyLenKey.size();
// One entry without its two values: map head, "hash" key, the 32-byte
// string with its 2-byte head, "length" and "offset" keys.
constexpr std::uint64_t kEntryFixedSize = 1 + (1 + 4) + (2 + 32) + (1 + 6) + (1 + 6);
static_assert(kEntryFixedSize == 54);

// Each value head adds 1 to 9 bytes, so an entry spans 56 to 72 bytes; length 100 at offset 0
// costs 54 + 2 + 1 = 57.
std::uint64_t entry_head_size(std::uint64_t length, std::uint64_t offset) {
  return kEntryFixedSize + cbor::head_size(length) + cbor::head_size(offset);
}

// Clamps at UINT64_MAX, so an estimate for a huge input compares as too big instead of wrapping to
// a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool hash_less(const PackEntry& a, const PackEntry& b) { return a.hash < b.hash; }

}  // namespace

// The leading sizeof(size_t) bytes of the digest serve as the bucket hash for seen_.
std::size_t DataPackBuilder::DigestHash::operator()(const crypto::Blake3Digest& digest) const {
  std::size_t out;
  std::memcpy(&out, digest.data(), sizeof out);
  return out;
}

// Predicts the sealed size if one more member were appended at the current body end, with the
// array count one higher and total_body_len covering the larger body. For an empty builder and
// length 10 this gives preamble + 9 + 1 + 56 + 16 + 10, that is, preamble plus 92.
std::uint64_t DataPackBuilder::sealed_size_after(std::uint64_t length) const {
  const std::uint64_t current = body_.size();
  const std::uint64_t body = saturating_add(current, length);
  std::uint64_t size = kPreambleSize + kHeadOpening + cbor::head_size(entries_.size() + 1);
  size = saturating_add(size, head_entries_size_);
  size = saturating_add(size, entry_head_size(length, current));
  size = saturating_add(size, kTotalKeySize + cbor::head_size(body));
  return saturating_add(size, body);
}

bool DataPackBuilder::fits(std::uint64_t length, std::uint64_t max_pack_bytes) const {
  // The member cap is checked first; a larger member can never be appended, whatever room is left.
  if (length > kMaxMemberLength) return false;
  return sealed_size_after(length) <= max_pack_bytes;
}

DataPackBuilder::AppendResult DataPackBuilder::append(const crypto::Blake3Digest& hash,
                                                      std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMemberLength) return AppendResult::kTooLong;
  // The length check runs before the hash is recorded, so a too-long member does not mark its hash
  // as seen. A duplicate returns before body or entries change, so the first copy wins.
  if (!seen_.insert(hash).second) return AppendResult::kDuplicate;
  // This offset is relative to the body; seal() shifts it afterwards.
  PackEntry entry{hash, body_.size(), bytes.size()};
  body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  head_entries_size_ += entry_head_size(entry.length, entry.offset);
  entries_.push_back(entry);
  return AppendResult::kAdded;
}

DataPackBuilder::AppendResult DataPackBuilder::append(const crypto::Blake3Digest& hash, std::string_view bytes) {
  return append(hash, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Consumes the builder: entries are moved out, and the body, seen_ and the running head size are
// all cleared.
SealedDataPack DataPackBuilder::seal() && {
  std::vector<PackEntry> entries = std::move(entries_);
  // Offsets were fixed at append time, so the body keeps arrival order while the head lists
  // entries by hash.
  std::ranges::sort(entries, hash_less);

  std::string head;
  // Nine bytes is the largest head, reserved once for the array count and once for total_body_len;
  // kHeadOpening and kTotalKeySize cover the rest.
  head.reserve(kHeadOpening + 9 + head_entries_size_ + kTotalKeySize + 9);
  // The map has exactly two keys, entries and then total_body_len, in the order
  // read_data_pack_index expects.
  cbor::write_head(head, cbor::Major::kMap, 2);
  cbor::write_text(head, kEntriesKey);
  cbor::write_head(head, cbor::Major::kArray, entries.size());
  for (const PackEntry& entry : entries) {
    cbor::write_head(head, cbor::Major::kMap, 3);
    cbor::write_text(head, kHashKey);
    cbor::write_head(head, cbor::Major::kBytes, entry.hash.size());
    head.append(reinterpret_cast<const char*>(entry.hash.data()), entry.hash.size());
    cbor::write_text(head, kLengthKey);
    cbor::write_head(head, cbor::Major::kUnsigned, entry.length);
    cbor::write_text(head, kOffsetKey);
    cbor::write_head(head, cbor::Major::kUnsigned, entry.offset);
  }
  cbor::write_text(head, kTotalBodyLenKey);
  cbor::write_head(head, cbor::Major::kUnsigned, body_.size());

  // The head of any pack a builder can hold is far below 4 GiB: each entry
  // adds at most 72 bytes and needs 32 bytes of distinct hash.
  const auto head_length = static_cast<std::uint32_t>(head.size());
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(kPreambleSize + head.size() + body_.size());
  bytes->append(kMagic);
  // Writes the head length least significant byte first, the order read_data_pack_index reads
  // back.
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<char>(head_length >> (8 * i)));
  bytes->append(head);
  bytes->append(body_);
  body_.clear();
  body_.shrink_to_fit();

  SealedDataPack sealed;
  // The pack's hash covers every byte of the object, preamble and head included.
  sealed.hash = crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // An offset becomes a position in the whole object: the body offset plus the preamble plus the
  // head.
  for (PackEntry& entry : entries) entry.offset += kPreambleSize + head_length;
  sealed.entries = std::move(entries);
  sealed.bytes = std::move(bytes);
  seen_.clear();
  head_entries_size_ = 0;
  return sealed;
}

// Binary search over the hash-sorted entries; the probe only needs its hash because hash_less
// compares nothing else.
std::optional<PackEntry> SealedDataPack::entry_for(const crypto::Blake3Digest& hash) const {
  PackEntry probe;
  probe.hash = hash;
  const auto it = std::ranges::lower_bound(entries, probe, hash_less);
  if (it == entries.end() || it->hash != hash) return std::nullopt;
  return *it;
}

std::expected<DataPackIndex, std::string> read_data_pack_index(std::span<const std::uint8_t> pack) {
  constexpr std::uint64_t kPreambleSize = DataPackBuilder::kPreambleSize;
  using Error = std::unexpected<std::string>;
  if (pack.size() < kPreambleSize) return Error("data pack is shorter than its preamble");
  if (std::memcmp(pack.data(), kMagic.data(), kMagic.size()) != 0) return Error("data pack has no ODP1 magic");
  std::uint64_t head_length = 0;
  // Reads bytes 4..7 as a little-endian length, mirroring seal().
  for (int i = 3; i >= 0; --i) head_length = head_length << 8 | pack[4 + i];
  // pack.size() is at least the preamble here, so the subtraction cannot wrap, and comparing
  // against it avoids adding head_length to anything.
  if (head_length > pack.size() - kPreambleSize) {
    return Error("data pack head of " + std::to_string(head_length) + " bytes runs past the object");
  }
  const std::uint64_t body_length = pack.size() - kPreambleSize - head_length;
  cbor::Reader reader(pack.subspan(kPreambleSize, head_length));
  auto fail = [&](std::string why) { return Error("data pack head: " + std::move(why)); };

  auto map = reader.read_head(cbor::Major::kMap);
  if (!map) return fail(map.error());
  if (*map != 2) return fail("the head map has " + std::to_string(*map) + " entries, expected 2");
  if (auto key = reader.expect_text(kEntriesKey); !key) return fail(key.error());
  auto count = reader.read_head(cbor::Major::kArray);
  if (!count) return fail(count.error());
  // Every entry takes at least its fixed part plus two one-byte values, so
  // the count is bounded by the head's size before anything is reserved.
  if (*count > reader.remaining() / (kEntryFixedSize + 2)) {
    return fail("entry count " + std::to_string(*count) + " exceeds the head");
  }
  DataPackIndex index;
  index.head_length = head_length;
  index.body_length = body_length;
  index.entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::string where = "entry " + std::to_string(i) + ": ";
    auto fields = reader.read_head(cbor::Major::kMap);
    if (!fields) return fail(where + fields.error());
    if (*fields != 3) return fail(where + "has " + std::to_string(*fields) + " fields, expected 3");
    if (auto key = reader.expect_text(kHashKey); !key) return fail(where + key.error());
    auto hash = reader.read_bytes();
    if (!hash) return fail(where + hash.error());
    if (hash->size() != 32) return fail(where + "hash of " + std::to_string(hash->size()) + " bytes");
    if (auto key = reader.expect_text(kLengthKey); !key) return fail(where + key.error());
    auto length = reader.read_unsigned();
    if (!length) return fail(where + length.error());
    if (auto key = reader.expect_text(kOffsetKey); !key) return fail(where + key.error());
    auto offset = reader.read_unsigned();
    if (!offset) return fail(where + offset.error());
    if (*length > DataPackBuilder::kMaxMemberLength) return fail(where + "member longer than 4294967295 bytes");
    // Written as two comparisons so that offset + length never overflows: offset 10 with length 5
    // needs a body of at least 15 bytes.
    if (*offset > body_length || *length > body_length - *offset) {
      return fail(where + "member at " + std::to_string(*offset) + "+" + std::to_string(*length) +
                  " lies outside the body of " + std::to_string(body_length) + " bytes");
    }
    PackEntry entry;
    std::ranges::copy(*hash, entry.hash.begin());
    // Strict ordering also rejects a hash that repeats the previous entry's hash.
    if (!index.entries.empty() && !(index.entries.back().hash < entry.hash)) {
      return fail(where + "hashes are not in strictly ascending order");
    }
    // As in seal(), offsets are stored relative to the whole object, not the body.
    entry.offset = kPreambleSize + head_length + *offset;
    entry.length = *length;
    index.entries.push_back(entry);
  }
  // The second key must follow the array directly; any other item here fails as a key mismatch.
  if (auto key = reader.expect_text(kTotalBodyLenKey); !key) return fail(key.error());
  auto total = reader.read_unsigned();
  if (!total) return fail(total.error());
  if (*total != body_length) {
    return fail("total_body_len " + std::to_string(*total) + " differs from the " + std::to_string(body_length) +
                " bytes after the head");
  }
  // The head must end exactly where its length says; leftover bytes inside it are refused.
  if (!reader.at_end()) return fail(std::to_string(reader.remaining()) + " bytes after the head map");
  return index;
}

std::expected<DataPackIndex, std::string> read_data_pack_index(std::string_view pack) {
  return read_data_pack_index(std::span(reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()));
}

}  // namespace orvik::volume
