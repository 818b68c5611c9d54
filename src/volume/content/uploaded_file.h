#ifndef ORVIK_VOLUME_CONTENT_UPLOADED_FILE_H_
#define ORVIK_VOLUME_CONTENT_UPLOADED_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protos/volume_v2.h"

namespace orvik::volume {

/// The result of uploading one file, ready to be committed or staged.
struct UploadedFile {
  /// As sent with the file; absent when the file had none.
  std::optional<protos::volume_v2::FileMetadata> metadata;
  /// Volume path: "/"-separated, relative to the volume root.
  std::string path;
  /// Every store object the content lives in (chunks or the one pack), in
  /// the order they were produced; empty for content that lives in none.
  std::vector<protos::volume_v2::UploadedObjectReference> object_refs;
  /// empty, inline, chunked or packed; absent only in malformed input,
  /// which the commit refuses.
  std::optional<protos::volume_v2::ContentRef> content;

  bool operator==(const UploadedFile&) const = default;
};

/// One object a file's content lives in.
struct UploadedRef {
  std::string object_key;
  std::string hash;
  std::uint64_t size = 0;
  bool is_pack = false;
  bool operator==(const UploadedRef&) const = default;
};

/// The wire form: kind 2 for a pack, 1 for a chunk object.
[[nodiscard]] protos::volume_v2::UploadedObjectReference uploaded_ref_to_pb(const UploadedRef& ref);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CONTENT_UPLOADED_FILE_H_
