/*
 * Tests the data pack builder and the strict head reader against hand-built expected bytes. Each
 * builder test appends members through add(), which hashes the content, seals with std::move
 * because seal consumes the builder, and compares sizes, entries and whole-object bytes. The size
 * tests check that fits() and sealed_size_after() predict the sealed length exactly across CBOR
 * width changes. The index tests round-trip sealed packs through read_data_pack_index, then patch,
 * swap, flip or truncate single bytes of a good pack and require the exact error text or in-bounds
 * entries.
 */
#include "volume/pack/data_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/blake3_hasher.h"

namespace orvik::volume {
namespace {

crypto::Blake3Digest digest_of(std::string_view bytes) {
  return crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Turns a digest into its 32 raw bytes so it can be spliced into an expected head as a CBOR byte
// string.
std::string raw(const crypto::Blake3Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

DataPackBuilder::AppendResult add(DataPackBuilder& builder, std::string_view bytes) {
  return builder.append(digest_of(bytes), bytes);
}

// Builds a CBOR text string with a one-byte head, 0x60 plus the length, so it only works for keys
// shorter than 24 bytes: "entries" gives 0x67 followed by the 7 letters.
std::string text_key(std::string_view key) {
  return std::string(1, static_cast<char>(0x60 + key.size())) + std::string(key);
}

TEST(DataPack, EmptyPackIsThirtyFourBytes) {
  DataPackBuilder builder;
  const SealedDataPack sealed = std::move(builder).seal();
  // The head is 26 bytes (0x1a): map byte 1, "entries" key 8, empty array 1, "total_body_len" key
  // 15 and a zero 1. Adding the 8-byte preamble gives 34.
  const std::string expected = std::string("ODP1") + std::string("\x1a\x00\x00\x00", 4) + "\xa2" +
                               text_key("entries") + "\x80" + text_key("total_body_len") + std::string(1, '\0');
  EXPECT_EQ(sealed.view(), expected);
  EXPECT_EQ(sealed.view().size(), 34u);
  EXPECT_TRUE(sealed.entries.empty());
  EXPECT_EQ(sealed.hash, digest_of(expected));
}

TEST(DataPack, HelloWorkedExample) {
  DataPackBuilder builder;
  // The prediction comes before the append: 8 preamble bytes, an 82-byte head and 5 body bytes
  // make 95. So 95 is the smallest bound that fits.
  EXPECT_EQ(builder.sealed_size_after(5), 95u);
  EXPECT_TRUE(builder.fits(5, 95));
  EXPECT_FALSE(builder.fits(5, 94));
  ASSERT_EQ(add(builder, "hello"), DataPackBuilder::AppendResult::kAdded);
  const SealedDataPack sealed = std::move(builder).seal();

  const crypto::Blake3Digest h = digest_of("hello");
  // One entry map is 56 bytes: map byte 1, "hash" key 5, 0x58 0x20 and 32 hash bytes 34, "length"
  // key 7, value 1, "offset" key 7, value 1. The head adds 1 + 8 + 1 for map, key and array, plus
  // 15 + 1 for the total, giving 82.
  const std::string head = "\xa2" + text_key("entries") + "\x81" + "\xa3" + text_key("hash") + "\x58\x20" + raw(h) +
                           text_key("length") + "\x05" + text_key("offset") + std::string(1, '\0') +
                           text_key("total_body_len") + "\x05";
  ASSERT_EQ(head.size(), 82u);
  const std::string expected = "ODP1" + std::string("\x52\x00\x00\x00", 4) + head + "hello";
  EXPECT_EQ(sealed.view(), expected);
  EXPECT_EQ(sealed.view().size(), 95u);
  ASSERT_EQ(sealed.entries.size(), 1u);
  EXPECT_EQ(sealed.entries[0], (PackEntry{h, 90, 5}));
  EXPECT_EQ(sealed.view().substr(90, 5), "hello");
  EXPECT_EQ(sealed.hash, digest_of(expected));
}

TEST(DataPack, IdenticalContentIsStoredOnce) {
  DataPackBuilder builder;
  EXPECT_EQ(add(builder, "same bytes"), DataPackBuilder::AppendResult::kAdded);
  EXPECT_EQ(add(builder, "other"), DataPackBuilder::AppendResult::kAdded);
  // The duplicate adds neither an entry nor body bytes, so the body stays 10 + 5 = 15 bytes.
  EXPECT_EQ(add(builder, "same bytes"), DataPackBuilder::AppendResult::kDuplicate);
  EXPECT_EQ(builder.entry_count(), 2u);
  EXPECT_EQ(builder.body_size(), 15u);
  const SealedDataPack sealed = std::move(builder).seal();
  const auto entry = sealed.entry_for(digest_of("same bytes"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(sealed.view().substr(entry->offset, entry->length), "same bytes");
  EXPECT_FALSE(sealed.entry_for(digest_of("never appended")).has_value());
}

TEST(DataPack, EntriesSortByHashWhileTheBodyKeepsAppendOrder) {
  std::vector<std::string> members;
  // The member number makes every string distinct, so no append is reported as a duplicate.
  for (int i = 0; i < 40; ++i) members.push_back("member " + std::to_string(i) + std::string(i, 'x'));
  DataPackBuilder builder;
  for (const auto& m : members) add(builder, m);
  const SealedDataPack sealed = std::move(builder).seal();
  ASSERT_EQ(sealed.entries.size(), members.size());
  EXPECT_TRUE(std::ranges::is_sorted(sealed.entries, {}, &PackEntry::hash));
  // The body is the concatenation in append order.
  std::string body;
  for (const auto& m : members) body += m;
  EXPECT_EQ(sealed.view().substr(sealed.view().size() - body.size()), body);
  // Offsets follow the body, not the sorted positions.
  bool offsets_sorted = std::ranges::is_sorted(sealed.entries, {}, &PackEntry::offset);
  // With 40 members in hash order it is effectively impossible for the body offsets to come out
  // ascending as well. This line expects them not to.
  EXPECT_FALSE(offsets_sorted);
  for (const auto& m : members) {
    const auto entry = sealed.entry_for(digest_of(m));
    ASSERT_TRUE(entry.has_value()) << m;
    EXPECT_EQ(sealed.view().substr(entry->offset, entry->length), m);
  }
}

TEST(DataPack, TwentyFourthEntryWidensTheArrayHead) {
  DataPackBuilder builder;
  for (int i = 0; i < 23; ++i) add(builder, "m" + std::to_string(i));
  // Predicted before the 24th append, so the prediction must already include the array count
  // growing from one byte (0x97) to two (0x98 0x18).
  const std::uint64_t predicted = builder.sealed_size_after(3);
  add(builder, "m23");
  const SealedDataPack sealed = std::move(builder).seal();
  EXPECT_EQ(sealed.view().size(), predicted);
  const std::string_view head = sealed.view().substr(8);
  // Skips the map byte and the 8-byte "entries" key to land on the array head.
  EXPECT_EQ(head.substr(1 + 8, 2), "\x98\x18");
}

TEST(DataPack, FitsPredictsTheSealedSizeExactly) {
  // Lengths and offsets that cross every CBOR head width, including
  // zero-length members; after every append the prediction made before it
  // must equal the size of the pack sealed at that point.
  const std::vector<std::uint64_t> lengths = {0, 1, 22, 23, 24, 200, 255, 256, 1000, 65535, 65536, 3, 0, 70000};
  DataPackBuilder builder;
  int n = 0;
  for (std::uint64_t length : lengths) {
    std::string bytes(length, static_cast<char>('a' + n % 26));
    bytes += std::to_string(n++);  // distinct content
    const std::uint64_t predicted = builder.sealed_size_after(bytes.size());
    EXPECT_TRUE(builder.fits(bytes.size(), predicted));
    // One byte less than the prediction must fail, which shows fits() compares against the exact
    // size rather than an estimate.
    EXPECT_FALSE(builder.fits(bytes.size(), predicted - 1));
    ASSERT_EQ(add(builder, bytes), DataPackBuilder::AppendResult::kAdded);
    // Seals a copy because seal() consumes its builder, and the original must keep growing for the
    // next iteration.
    DataPackBuilder copy = builder;
    EXPECT_EQ(std::move(copy).seal().view().size(), predicted) << "after " << n << " members";
  }
}

TEST(DataPack, MemberLengthLimit) {
  const DataPackBuilder empty;
  // 2^32 bytes is one more than kMaxMemberLength, so it is refused even with no bound on the pack
  // size.
  EXPECT_FALSE(empty.fits(4294967296ULL, UINT64_MAX));
  EXPECT_TRUE(empty.fits(4294967295ULL, UINT64_MAX));
  // A zero-length member has a one-byte length and adds no body bytes.
  DataPackBuilder builder;
  // An empty pack of 34 bytes plus one 56-byte entry with one-byte length and offset. The member's
  // absolute offset 90 is therefore the end of the object.
  EXPECT_EQ(builder.sealed_size_after(0), 34u + 56u);
  add(builder, "");
  const SealedDataPack sealed = std::move(builder).seal();
  EXPECT_EQ(sealed.view().size(), 90u);
  EXPECT_EQ(sealed.entries.at(0).length, 0u);
  EXPECT_EQ(sealed.entries.at(0).offset, 90u);
}

TEST(DataPackIndex, ReadsBackWhatSealWrote) {
  // These counts put the array count in a one-byte head (0 to 23), a two-byte head (24) and a
  // three-byte head (300).
  for (int members : {0, 1, 2, 23, 24, 300}) {
    DataPackBuilder builder;
    for (int i = 0; i < members; ++i) add(builder, std::string(static_cast<std::size_t>(i % 50), 'z') + std::to_string(i));
    const SealedDataPack sealed = std::move(builder).seal();
    auto index = read_data_pack_index(sealed.view());
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(index->entries, sealed.entries) << members;
    // The preamble, the head and the body must cover the whole object with nothing left over.
    EXPECT_EQ(8 + index->head_length + index->body_length, sealed.view().size());
  }
}

TEST(DataPackIndex, RefusesMalformedPacks) {
  DataPackBuilder builder;
  add(builder, "hello");
  const std::string good(std::move(builder).seal().view());
  // Offsets inside `good`: head at 8, the array head at 17, the entry at 18.
  auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const std::size_t first_entry = 8 + 1 + 8 + 1;
  // 18 + map byte 1 + "hash" key 5 + 34 hash bytes + "length" key 7 = 65, the byte holding the
  // length 5. Patching it to 0x17 (23) pushes the member past the 5-byte body.
  const std::size_t first_length_value = first_entry + 1 + 5 + 34 + 7;
  struct Case {
    const char* what;
    std::string pack;
    const char* error;
  };
  const Case kCases[] = {
      {"too short", "ODP1", "data pack is shorter than its preamble"},
      {"bad magic", patched(0, "ODP2"), "data pack has no ODP1 magic"},
      {"head past the end", patched(4, std::string("\xff\xff\x00\x00", 4)),
       "data pack head of 65535 bytes runs past the object"},
      {"map of three", patched(8, "\xa3"), "data pack head: the head map has 3 entries, expected 2"},
      {"other first key", patched(9, "\x67" "entriez"), "data pack head: expected key \"entries\" at offset 1"},
      {"array too long", patched(17, "\x99\xff\xff"),
       "data pack head: entry count 65535 exceeds the head"},
      {"entry of two fields", patched(first_entry, "\xa2"), "data pack head: entry 0: has 2 fields, expected 3"},
      {"member past the body", patched(first_length_value, "\x17"),
       "data pack head: entry 0: member at 0+23 lies outside the body of 5 bytes"},
      {"trailing byte in head", [&] {
         std::string out = good;
         // Inserts a zero between the head and the 5-byte body and raises the head length by one.
         // The map still parses, but one byte remains in the head.
         out.insert(out.size() - 5, 1, '\x00');
         out[4] = static_cast<char>(out[4] + 1);
         return out;
       }(),
       "data pack head: 1 bytes after the head map"},
      {"body longer than announced", good + "!",
       "data pack head: total_body_len 5 differs from the 6 bytes after the head"},
  };
  for (const auto& c : kCases) {
    auto index = read_data_pack_index(c.pack);
    ASSERT_FALSE(index.has_value()) << c.what;
    EXPECT_EQ(index.error(), c.error) << c.what;
  }
}

TEST(DataPackIndex, RefusesUnsortedHashes) {
  // Swap the two 32-byte hashes of a two-member pack.
  DataPackBuilder builder;
  add(builder, "a");
  add(builder, "b");
  std::string pack(std::move(builder).seal().view());
  // Each entry is 56 bytes when its length and offset stay below 24.
  const std::size_t entry_size = 1 + 5 + 34 + 7 + 1 + 7 + 1;  // lengths and offsets below 24
  // Preamble 8, map byte, "entries" key 8, array byte, entry map byte, "hash" key 5 and the 0x58
  // 0x20 prefix put the first hash at byte 26. The second hash is then at 82.
  const std::size_t first_hash = 8 + 1 + 8 + 1 + 1 + 5 + 2;
  const std::size_t second_hash = first_hash + entry_size;
  std::swap_ranges(pack.begin() + first_hash, pack.begin() + first_hash + 32, pack.begin() + second_hash);
  auto index = read_data_pack_index(pack);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error(), "data pack head: entry 1: hashes are not in strictly ascending order");
}

}  // namespace
}  // namespace orvik::volume

namespace orvik::volume {
namespace {

TEST(DataPackIndex, EveryDamagedByteIsRefusedOrStaysInBounds) {
  DataPackBuilder builder;
  for (int i = 0; i < 30; ++i) add(builder, std::string(static_cast<std::size_t>(i * 11), 'q') + std::to_string(i));
  const std::string good(std::move(builder).seal().view());
  // Reads only the two low bytes of the head length, which is enough for a 30-entry head of a few
  // kilobytes.
  const std::size_t head_end = 8 + (static_cast<std::uint8_t>(good[4]) | static_cast<std::uint8_t>(good[5]) << 8);
  for (std::size_t at = 0; at < head_end; ++at) {
    // Each head byte is damaged with four masks: a low bit, a middle bit, the top bit and full
    // inversion.
    for (int flip : {0x01, 0x10, 0x80, 0xff}) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      auto index = read_data_pack_index(damaged);
      if (!index) continue;
      // Whatever is accepted must describe ranges inside the object.
      for (const PackEntry& entry : index->entries) {
        EXPECT_LE(entry.offset + entry.length, damaged.size()) << at;
      }
    }
  }
  // Every proper prefix must be refused. Cutting into the body breaks the total_body_len check,
  // and cutting earlier breaks the preamble or the head.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(read_data_pack_index(std::string_view(good).substr(0, size)).has_value()) << size;
  }
}

}  // namespace
}  // namespace orvik::volume
