#ifndef ORVIK_VOLUME_COMMIT_PATH_INTENT_FRAMES_H_
#define ORVIK_VOLUME_COMMIT_PATH_INTENT_FRAMES_H_

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protos/volume_v2.h"

/// The stored form of a large change set: length-delimited PathDeltaList
/// frames, so that a reader can take it piecewise.
namespace orvik::volume {

/// At most this many deltas per frame.
inline constexpr std::size_t kPathIntentFrameSize = 1000;

/// Frames of the upserts in runs of at most 1000, then of the removals in
/// runs of at most 1000 (a frame never mixes the two); one empty frame when
/// both are empty. Each frame is the PathDeltaList's encoding preceded by
/// its length as a base-128 varint, so the empty change set is the byte 00.
[[nodiscard]] std::string encode_path_intent_frames(std::span<const protos::volume_v2::PathFileDelta> upserts,
                                                    std::span<const protos::volume_v2::PathRemoveDelta> removes);

/// Reads frames back, strictly: every length prefix must be a varint of at
/// most ten bytes whose value fits in what remains, and every frame must
/// decode as a PathDeltaList. Nothing is allocated from an unchecked length.
[[nodiscard]] std::expected<std::vector<protos::volume_v2::PathDeltaList>, std::string> read_path_intent_frames(
    std::string_view bytes);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_PATH_INTENT_FRAMES_H_
