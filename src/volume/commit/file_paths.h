#ifndef ORVIK_VOLUME_COMMIT_FILE_PATHS_H_
#define ORVIK_VOLUME_COMMIT_FILE_PATHS_H_

#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "volume/content/uploaded_file.h"
#include "volume/error.h"

namespace orvik::volume {

/// Refuses a set of volume paths that cannot land together in one commit,
/// with the texts of `file_tree_commit_id`: "invalid file path {path}",
/// "duplicate file path {path}", "file path {path} contains another file"
/// (naming the longer path); paths in quoted form, invalid_argument. Paths
/// are checked in byte order, so the error does not depend on input order.
[[nodiscard]] Result<void> check_file_paths(std::vector<std::string_view> paths);

/// One step of a byte-ordered walk over the paths `all`: `path` must be
/// valid, differ from `previous` (the path walked before it, if any) and
/// have no ancestor in `all`. Errors as `check_file_paths`.
[[nodiscard]] Result<void> check_path_in_walk(std::string_view path, std::optional<std::string_view> previous,
                                              const std::unordered_set<std::string_view>& all);

/// `check_file_paths` over the upserts of a commit. A ref repeated exactly
/// (the same handle staged twice) lands the same bytes twice and passes; two
/// different refs for one path are a duplicate.
[[nodiscard]] Result<void> check_upsert_paths(std::span<const UploadedFile> upserts);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_FILE_PATHS_H_
