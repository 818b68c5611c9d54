#ifndef ORVIK_VOLUME_DOWNLOAD_CONTENT_VALIDATION_H_
#define ORVIK_VOLUME_DOWNLOAD_CONTENT_VALIDATION_H_

#include <cstdint>
#include <string_view>

#include "volume/error.h"

// Downloaded bytes against the BLAKE3 digests the service named for them.
// A mismatch is data_loss: the store handed out bytes other than those
// committed.
namespace orvik::volume {

/// Accepts any body when `expected` is empty; otherwise the lower-case hex
/// BLAKE3 of `body` must equal `expected` exactly, else data_loss "download
/// chunk at offset {offset} failed hash validation: expected {expected},
/// got {actual}".
[[nodiscard]] Result<void> validate_chunk_hash(std::uint64_t offset, std::string_view expected,
                                               std::string_view body);

/// The same check of a chunk whose hex BLAKE3 `actual` was computed as its
/// body arrived.
[[nodiscard]] Result<void> validate_chunk_digest(std::uint64_t offset, std::string_view expected,
                                                 std::string_view actual);
/// The same for a pack range: "packed range at offset {offset} failed hash
/// validation: expected {expected}, got {actual}".
[[nodiscard]] Result<void> validate_packed_hash(std::uint64_t offset, std::string_view expected,
                                                std::string_view body);

/// The same for inline content: "inline content failed hash validation:
/// expected {expected}, got {actual}".
[[nodiscard]] Result<void> validate_inline_hash(std::string_view expected, std::string_view body);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_DOWNLOAD_CONTENT_VALIDATION_H_
