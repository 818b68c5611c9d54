#ifndef ORVIK_VOLUME_PREPARE_PREPARE_FILES_H_
#define ORVIK_VOLUME_PREPARE_PREPARE_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "volume/error.h"
#include "volume/upload/upload_source.h"

// Identifying a file set without the service: every file hashed, and the
// commit identity the set would land with.
namespace orvik::volume {

/// Block size of the hashing read: fixed, so memory per file stays bounded
/// whatever the upload configuration.
inline constexpr std::uint64_t kPrepareBlockBytes = 16 * 1024 * 1024;

/// A file set identified before any upload.
struct PreparedFiles {
  /// The sources, unchanged and in input order; read again when staged.
  std::vector<UploadFile> files;
  /// The ref the identity was made for.
  std::string ref_name;
  /// The file-tree commit identity of the files on that ref.
  std::string commit_id;
};

/// Reads every file completely in 16 MiB blocks, hashing on the blocking
/// pool, and computes the file-tree identity over the ref ("main" when
/// absent) and the files' paths, hashes, sizes and modes (a file's own
/// metadata, else its local file's). Makes no request to the service.
[[nodiscard]] runtime::Task<Result<PreparedFiles>> prepare_files(std::vector<UploadFile> files,
                                                                 std::optional<std::string> ref_name);

/// The lower-case hex BLAKE3 of a content, read sequentially in 16 MiB
/// blocks (a local file must keep the size it was opened with).
[[nodiscard]] runtime::Task<Result<std::string>> content_hash(UploadContent content);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_PREPARE_PREPARE_FILES_H_
