#ifndef ORVIK_VOLUME_COMMIT_FILE_TREE_COMMIT_ID_H_
#define ORVIK_VOLUME_COMMIT_FILE_TREE_COMMIT_ID_H_

#include <span>
#include <string>
#include <string_view>

#include "volume/content/uploaded_file.h"
#include "volume/error.h"

namespace orvik::volume {

/// First input of every file-tree identity: the domain text and one zero byte.
inline constexpr std::string_view kFileTreeDomain{"orvik.source-code-file-tree.v2\0", 31};

/// The deterministic commit identity of a file set on a ref: BLAKE3 over the
/// domain, the ref, then every file in byte order of its path (path, content
/// digest, size and mode; nothing else), as 64 lower-case hex characters.
/// The same ref and files give the same identity in any input order.
///
/// Fails (invalid_argument) on an invalid path ("invalid file path {path}"),
/// a repeated path ("duplicate file path {path}"), a path below another file
/// ("file path {path} contains another file", naming the longer one),
/// missing content ("file content is missing"), inline content ("inline
/// content cannot identify a regular file") and a digest that is not 64 hex
/// digits ("invalid BLAKE3 content hash {hash}"). Paths and digests appear
/// in quoted form.
[[nodiscard]] Result<std::string> file_tree_commit_id(std::string_view ref_name,
                                                      std::span<const UploadedFile> files);

/// Whether `path` may name a file: non-empty, no leading or trailing "/",
/// and no empty, "." or ".." component.
[[nodiscard]] bool is_valid_file_path(std::string_view path);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_FILE_TREE_COMMIT_ID_H_
