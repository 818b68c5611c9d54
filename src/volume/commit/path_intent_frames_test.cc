/*
 * Tests for the path intent frame encoder and reader. They cover the exact bytes of tiny change
 * sets, how deltas split into runs of at most 1000 upserts and then removals, and the exact error
 * text for damaged input. They also check that cutting an encoding anywhere other than a frame
 * boundary is refused. Encoder output is checked by reading it back and by rebuilding the expected
 * bytes independently from wire::encode plus a varint length.
 */
#include "volume/commit/path_intent_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/commit/path_deltas.h"
#include "volume/commit/test_files.h"
#include "wire/message.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// Lowercase hex, high nibble first, two digits per byte: a byte of value 10 becomes "0a", and an
// empty view gives an empty string.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Builds `count` distinct upserts for the paths dir/f0, dir/f1 and so on, each holding its own
// index as content with mode 0644, so frames can be compared delta by delta.
std::vector<v2::PathFileDelta> upserts(std::size_t count) {
  std::vector<v2::PathFileDelta> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(to_path_file_delta(testing::chunked_file("dir/f" + std::to_string(i), std::to_string(i), 0644)));
  }
  return out;
}

v2::PathRemoveDelta removal(std::string path, bool recursive) {
  v2::PathRemoveDelta out;
  out.path = std::move(path);
  out.recursive = recursive;
  return out;
}

TEST(PathIntentFrames, SmallExamples) {
  struct Case {
    const char* what;
    std::vector<v2::PathRemoveDelta> removes;
    const char* hex;
  };
  const Case kCases[] = {
      {"empty change set", {}, "00"},
      {"one removal", {removal("x", false)}, "0512030a0178"},
      {"one recursive removal", {removal("x", true)}, "0712050a01781001"},
  };
  // Upserts are left empty, so only the removal frame, or the single empty frame, appears in the
  // output.
  for (const auto& c : kCases) {
    EXPECT_EQ(hex(encode_path_intent_frames({}, c.removes)), c.hex) << c.what;
  }
}

TEST(PathIntentFrames, RunsOfAtMostAThousandUpsertsThenRemovals) {
  struct Case {
    std::size_t upserts;
    std::size_t removes;
    std::vector<std::pair<std::size_t, std::size_t>> frames;  // (upserts, removes) per frame
  };
  const Case kCases[] = {
      {1000, 0, {{1000, 0}}},
      {1001, 0, {{1000, 0}, {1, 0}}},
      {2500, 1, {{1000, 0}, {1000, 0}, {500, 0}, {0, 1}}},
      {0, 2001, {{0, 1000}, {0, 1000}, {0, 1}}},
      {3, 2, {{3, 0}, {0, 2}}},
  };
  for (const auto& c : kCases) {
    const auto ups = upserts(c.upserts);
    std::vector<v2::PathRemoveDelta> rms;
    // Even indices are recursive, so the removals differ from one another and a misordered slice
    // would fail the equality check.
    for (std::size_t i = 0; i < c.removes; ++i) rms.push_back(removal("gone/" + std::to_string(i), i % 2 == 0));
    const std::string bytes = encode_path_intent_frames(ups, rms);

    auto frames = read_path_intent_frames(bytes);
    ASSERT_TRUE(frames.has_value()) << frames.error();
    ASSERT_EQ(frames->size(), c.frames.size()) << c.upserts << "+" << c.removes;
    // Cursors into the source vectors; each frame consumes the next run, so frames must come back
    // in upserts-then-removals order.
    std::size_t next_upsert = 0;
    std::size_t next_remove = 0;
    std::string expected;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const auto& frame = (*frames)[i];
      EXPECT_EQ(frame.upserts.size(), c.frames[i].first);
      EXPECT_EQ(frame.removes.size(), c.frames[i].second);
      // The frames carry the deltas in order and match the list's own encoding.
      v2::PathDeltaList list;
      list.upserts.assign(ups.begin() + next_upsert, ups.begin() + next_upsert + c.frames[i].first);
      list.removes.assign(rms.begin() + next_remove, rms.begin() + next_remove + c.frames[i].second);
      EXPECT_EQ(frame, list);
      next_upsert += c.frames[i].first;
      next_remove += c.frames[i].second;
      const std::string encoded = wire::encode(list);
      std::string prefix;
      // Base-128 varint of the frame length, low seven bits first, with the high bit marking that
      // more bytes follow. For 300: 300 & 0x7f is 0x2c, which becomes 0xac with the flag, and 300
      // >> 7 is 2, giving 0xac 0x02.
      for (std::uint64_t n = encoded.size(); ; n >>= 7) {
        prefix += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
      }
      expected += prefix + encoded;
    }
    EXPECT_EQ(bytes, expected);
  }
}

TEST(PathIntentFrames, ReaderRefusesDamagedInput) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // Each case breaks the input in one way. The huge-length case decodes to the largest 64-bit
  // value, which must be refused rather than trusted.
  const Case kCases[] = {
      {"truncated length", std::string("\x80", 1), "frame at offset 0 has a truncated length"},
      {"length past the end", std::string("\x05\x12\x03\x0a\x01", 5), "frame at offset 0 claims 5 bytes, 4 remain"},
      {"eleven-byte varint", std::string(10, '\xff') + std::string(1, '\x01'), "frame at offset 0 has an invalid length"},
      {"huge length", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
       "frame at offset 0 claims 18446744073709551615 bytes, 0 remain"},
      {"frame that is not a list", std::string("\x02\x0a\x05", 3),
       "frame at offset 0: failed to decode Protobuf message: PathDeltaList.upserts: buffer underflow"},
      {"second frame damaged", std::string("\x00\x01\x0a", 3),
       "frame at offset 1: failed to decode Protobuf message: PathDeltaList.upserts: invalid varint"},
  };
  for (const auto& c : kCases) {
    auto frames = read_path_intent_frames(c.bytes);
    ASSERT_FALSE(frames.has_value()) << c.what;
    EXPECT_EQ(frames.error(), c.error) << c.what;
  }
  // An empty input reads as zero frames, unlike the single 00 byte that stands for one empty
  // change set.
  auto empty = read_path_intent_frames("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orvik::volume

namespace orvik::volume {
namespace {

TEST(PathIntentFrames, EveryTruncationIsRefusedOrReadsWholeFrames) {
  const std::vector<v2::PathRemoveDelta> removes = {removal("r", true)};
  const std::string bytes = encode_path_intent_frames(upserts(30), removes);
  // With no removals, the encoder emits only the upsert frame. Because upserts come first, that
  // frame is also the leading prefix of `bytes`, so its size is the only interior cut that reads.
  const std::size_t first_frame_end = encode_path_intent_frames(upserts(30), {}).size();
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    auto frames = read_path_intent_frames(std::string_view(bytes).substr(0, size));
    // Only a cut between frames reads; everything read is then whole.
    EXPECT_EQ(frames.has_value(), size == 0 || size == first_frame_end) << size;
    if (frames && size == first_frame_end) {
      ASSERT_EQ(frames->size(), 1u);
      EXPECT_EQ(frames->front().upserts.size(), 30u);
    }
  }
  auto all = read_path_intent_frames(bytes);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace
}  // namespace orvik::volume
