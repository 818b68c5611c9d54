/*
 * Encodes commit changes as a sequence of frames and reads them back. Each frame is a varint
 * length followed by the bytes of one PathDeltaList whose items are repeated field 1 (upserts) or
 * field 2 (removals). Upserts and removals are each split into runs of at most
 * kPathIntentFrameSize items, and all upsert frames come before any removal frame.
 * read_path_intent_frames walks the lengths and decodes each frame on its own.
 */
#include "volume/commit/path_intent_frames.h"

#include <algorithm>
#include <cstdint>

#include "wire/message.h"
#include "wire/wire_format.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// Base-128 varint, low 7 bits first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(value) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// One frame holding `items` as repeated field `number` of a PathDeltaList:
// the same bytes as encoding the list, without copying the deltas into one.
template <class Delta>
void append_frame(std::string& out, std::span<const Delta> items, std::uint32_t number) {
  std::vector<std::string> encoded;
  encoded.reserve(items.size());
  // The frame length must be written before its first item, so each item is encoded up front and
  // its field key, length prefix and body are summed.
  std::size_t size = 0;
  for (const Delta& item : items) {
    encoded.push_back(wire::encode(item));
    size += wire::key_size(number) + wire::varint_size(encoded.back().size()) + encoded.back().size();
  }
  append_varint(out, size);
  for (const std::string& item : encoded) {
    // The field key is the field number shifted left by 3, with the length-delimited wire type in
    // the low bits.
    append_varint(out, std::uint64_t{number} << 3 | static_cast<std::uint8_t>(wire::WireType::kLengthDelimited));
    append_varint(out, item.size());
    out += item;
  }
}

template <class Delta>
void append_runs(std::string& out, std::span<const Delta> items, std::uint32_t number) {
  // With a frame size of F, 2F+1 items become frames of F, F and 1.
  for (std::size_t at = 0; at < items.size(); at += kPathIntentFrameSize) {
    append_frame(out, items.subspan(at, std::min(kPathIntentFrameSize, items.size() - at)), number);
  }
}

}  // namespace

std::string encode_path_intent_frames(std::span<const v2::PathFileDelta> upserts,
                                      std::span<const v2::PathRemoveDelta> removes) {
  std::string out;
  append_runs(out, upserts, 1);
  append_runs(out, removes, 2);
  // An empty change set still yields one zero-length frame, so the output is never empty.
  if (upserts.empty() && removes.empty()) out.push_back('\0');
  return out;
}

std::expected<std::vector<v2::PathDeltaList>, std::string> read_path_intent_frames(std::string_view bytes) {
  std::vector<v2::PathDeltaList> frames;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t frame_start = pos;
    std::uint64_t length = 0;
    int shift = 0;
    while (true) {
      // The input ended before a byte without the continuation bit.
      if (pos == bytes.size()) {
        return std::unexpected("frame at offset " + std::to_string(frame_start) + " has a truncated length");
      }
      const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
      // At shift 63 only bit 0 still fits in 64 bits, so a tenth byte above 1, or one with the
      // continuation bit, is rejected.
      if (shift == 63 && byte > 1) {
        return std::unexpected("frame at offset " + std::to_string(frame_start) + " has an invalid length");
      }
      length |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) break;
      shift += 7;
    }
    // Comparing with the remaining count, rather than adding length to pos, cannot overflow.
    if (length > bytes.size() - pos) {
      return std::unexpected("frame at offset " + std::to_string(frame_start) + " claims " + std::to_string(length) +
                             " bytes, " + std::to_string(bytes.size() - pos) + " remain");
    }
    auto frame = wire::decode<v2::PathDeltaList>(bytes.substr(pos, static_cast<std::size_t>(length)));
    if (!frame) return std::unexpected("frame at offset " + std::to_string(frame_start) + ": " + frame.error().message());
    frames.push_back(std::move(*frame));
    // The next frame's length starts right after this frame's bytes.
    pos += static_cast<std::size_t>(length);
  }
  return frames;
}

}  // namespace orvik::volume
