/*
 * Builders of UploadedFile records for commit tests: one stored as a single chunk and one with
 * empty content, each with optional mode metadata.
 */
#ifndef ORVIK_VOLUME_COMMIT_TEST_FILES_H_
#define ORVIK_VOLUME_COMMIT_TEST_FILES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "volume/content/content_hash.h"
#include "volume/content/uploaded_file.h"

// Small builders of UploadedFile records for the commit tests.
namespace orvik::volume::testing {

namespace v2 = protos::volume_v2;

inline UploadedFile chunked_file(std::string path, std::string_view bytes, std::optional<std::uint32_t> mode = {}) {
  UploadedFile file;
  file.path = std::move(path);
  // One BLAKE3 hash serves the file, its only chunk and the uploaded object reference, since that
  // single chunk covers every byte; the chunk's object key is derived from the same hash.
  const std::string hash = blake3_hex(bytes);
  v2::ChunkedContentRef chunked;
  chunked.hash = hash;
  chunked.size = bytes.size();
  v2::ChunkRef chunk;
  chunk.object_key = object_key_for(hash);
  chunk.hash = hash;
  chunk.size = bytes.size();
  chunked.chunks.push_back(chunk);
  file.content = v2::ContentRef{std::move(chunked)};
  v2::UploadedObjectReference ref;
  ref.object_key = chunk.object_key;
  ref.hash = hash;
  ref.content_size = bytes.size();
  ref.kind = v2::ObjectKind::kChunk;
  file.object_refs.push_back(ref);
  // Without a mode, the file has no metadata at all rather than a default mode.
  if (mode) {
    v2::FileMetadata metadata;
    metadata.mode = *mode;
    file.metadata = metadata;
  }
  return file;
}

inline UploadedFile empty_file(std::string path, std::optional<std::uint32_t> mode = {}) {
  UploadedFile file;
  file.path = std::move(path);
  file.content = v2::ContentRef{v2::EmptyContent{}};
  if (mode) {
    v2::FileMetadata metadata;
    metadata.mode = *mode;
    file.metadata = metadata;
  }
  return file;
}

}  // namespace orvik::volume::testing

#endif  // ORVIK_VOLUME_COMMIT_TEST_FILES_H_
