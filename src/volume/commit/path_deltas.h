#ifndef ORVIK_VOLUME_COMMIT_PATH_DELTAS_H_
#define ORVIK_VOLUME_COMMIT_PATH_DELTAS_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protos/volume_v2.h"
#include "volume/content/uploaded_file.h"
#include "volume/error.h"

/// Turning upload results and removal lists into the changes of a commit.
namespace orvik::volume {

/// Change sets of this many deltas (upserts plus removals) or more travel
/// as an uploaded intent object instead of inside the request.
inline constexpr std::size_t kInlineIntentLimit = 10000;
/// The ref every intent names when the caller names none.
inline constexpr std::string_view kDefaultRef = "main";

/// The upsert of one file: its path, a regular-file node carrying its
/// metadata and content (each absent when the file has none), mode 1.
[[nodiscard]] protos::volume_v2::PathFileDelta to_path_file_delta(const UploadedFile& file);
[[nodiscard]] std::vector<protos::volume_v2::PathFileDelta> to_path_file_deltas(std::span<const UploadedFile> files);

/// Regular files may not carry their bytes inline: fails (invalid_argument)
/// with "inline content is only valid for symlinks, not regular file {path}"
/// naming the first upsert that does.
[[nodiscard]] Result<void> check_no_inline_content(std::span<const UploadedFile> upserts);

/// The object references of all files, in file order and within a file in
/// list order, sorted stably by object key (byte order); of several with the
/// same key only the first is kept.
[[nodiscard]] std::vector<protos::volume_v2::UploadedObjectReference> dedupe_object_refs(
    std::span<const UploadedFile> files);

/// Whether the removals are exactly one recursive removal of the volume
/// root ("", "/", "//", ...), so that the upserts replace the whole volume.
[[nodiscard]] bool replaces_whole_volume(std::span<const protos::volume_v2::PathRemoveDelta> removals);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_PATH_DELTAS_H_
