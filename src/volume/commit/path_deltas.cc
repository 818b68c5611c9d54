/*
 * Turns uploaded files into the upsert deltas of a commit and refuses regular files that carry
 * inline bytes. It also merges the files' object references into one list with no repeated key,
 * and recognises a removal list that clears the whole volume. Each function stands alone and keeps
 * no state.
 */
#include "volume/commit/path_deltas.h"

#include <algorithm>
#include <string>

#include "volume/commit/quoted_text.h"

namespace orvik::volume {

namespace v2 = protos::volume_v2;

v2::PathFileDelta to_path_file_delta(const UploadedFile& file) {
  v2::RegularFileNode regular;
  // Content and metadata are copied as they are, absence included.
  regular.content = file.content;
  v2::FileNode node;
  node.metadata = file.metadata;
  node.node = std::move(regular);
  v2::PathFileDelta delta;
  delta.path = file.path;
  delta.node = std::move(node);
  delta.mode = 1;
  return delta;
}

std::vector<v2::PathFileDelta> to_path_file_deltas(std::span<const UploadedFile> files) {
  std::vector<v2::PathFileDelta> out;
  out.reserve(files.size());
  for (const UploadedFile& file : files) out.push_back(to_path_file_delta(file));
  return out;
}

Result<void> check_no_inline_content(std::span<const UploadedFile> upserts) {
  for (const UploadedFile& file : upserts) {
    // Files without content pass; only the inline alternative is refused, and the first such file
    // in input order is named.
    if (file.content && file.content->content.index() == v2::ContentRef::kInline) {
      return std::unexpected(VolumeClientError::rpc(
          ConnectCode::kInvalidArgument,
          "inline content is only valid for symlinks, not regular file " + quoted_text(file.path)));
    }
  }
  return {};
}

std::vector<v2::UploadedObjectReference> dedupe_object_refs(std::span<const UploadedFile> files) {
  std::vector<v2::UploadedObjectReference> refs;
  for (const UploadedFile& file : files) refs.insert(refs.end(), file.object_refs.begin(), file.object_refs.end());
  // Sorting stably by key groups equal keys while keeping file and list order inside each group,
  // so unique then keeps the earliest: "aa/1" of the first file wins over a later one.
  std::ranges::stable_sort(refs, {}, &v2::UploadedObjectReference::object_key);
  const auto duplicates = std::ranges::unique(refs, {}, &v2::UploadedObjectReference::object_key);
  refs.erase(duplicates.begin(), duplicates.end());
  return refs;
}

bool replaces_whole_volume(std::span<const v2::PathRemoveDelta> removals) {
  if (removals.size() != 1 || !removals[0].recursive) return false;
  // all_of on an empty path is true, so "" counts as the root alongside "/" and "//".
  return std::ranges::all_of(removals[0].path, [](char c) { return c == '/'; });
}

}  // namespace orvik::volume
