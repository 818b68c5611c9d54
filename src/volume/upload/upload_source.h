#ifndef ORVIK_VOLUME_UPLOAD_UPLOAD_SOURCE_H_
#define ORVIK_VOLUME_UPLOAD_UPLOAD_SOURCE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/http_types.h"
#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/error.h"
#include "volume/upload/remote_url_source.h"

// Where the bytes of an upload come from: memory, a local file or a signed
// URL.
namespace orvik::volume {

class ChunkBufferPool;

/// A local file, with the size it had when it was opened.
struct LocalFileSource {
  std::string path;
  std::uint64_t size = 0;
};

/// The bytes of one file to upload. Cheap to copy: every kind shares its
/// payload.
class UploadContent {
 public:
  UploadContent() = default;
  /// In-memory bytes, sliced without copying.
  [[nodiscard]] static UploadContent bytes(http::SharedBytes data);
  /// Bytes behind a signed URL, of the size the caller gives.
  [[nodiscard]] static UploadContent remote(RemoteUrlSource source);
  /// Opens `path` (following links) on the calling thread.
  [[nodiscard]] static Result<UploadContent> local_path_blocking(const std::string& path);
  /// The same on the runtime's blocking pool.
  [[nodiscard]] static runtime::Task<Result<UploadContent>> local_path(std::string path);

  /// The same data as a fresh value: a local file opened again (so it
  /// carries the current size), the same buffer or remote source otherwise.
  /// Lets a file changed on disk since it was first opened be noticed.
  [[nodiscard]] runtime::Task<Result<UploadContent>> refresh_local_path() const;

  /// The byte count; no I/O.
  [[nodiscard]] std::uint64_t size() const;
  /// The local file's mode (0o7777 bits) and modification time; none for
  /// the other kinds, or when the file cannot be read.
  [[nodiscard]] std::optional<protos::volume_v2::FileMetadata> file_metadata() const;
  /// The local file, or null for the other kinds.
  [[nodiscard]] const LocalFileSource* local() const;
  /// The remote source, or null for the other kinds.
  [[nodiscard]] const RemoteUrlSource* remote() const;
  /// The in-memory bytes (empty for a local file).
  [[nodiscard]] http::SharedBytes shared_bytes() const;

 private:
  std::variant<http::SharedBytes, std::shared_ptr<const LocalFileSource>, std::shared_ptr<const RemoteUrlSource>>
      value_;
};

/// One file of an upload or stage request.
struct UploadFile {
  UploadContent content;
  /// When absent, the content's own metadata is sent.
  std::optional<protos::volume_v2::FileMetadata> metadata;
  /// Volume path: "/"-separated, relative to the volume root.
  std::string path;
};

/// The input of an upload: a volume name or id, the files, the ref ("main"
/// when absent).
struct UploadRequest {
  std::string volume;
  std::vector<UploadFile> files;
  std::optional<std::string> ref_name;
};

/// Exactly `len` bytes of `content` from `offset`. Local files are read with
/// positional reads on the blocking pool and must still have the size they
/// were opened with: a file that shrank, grew or vanished since fails with
/// its path in the message, so no file is committed with stale bytes.
/// Remote sources are read with `read_remote_range`.
[[nodiscard]] runtime::Task<Result<http::SharedBytes>> read_chunk(UploadContent content, std::uint64_t offset,
                                                                  std::uint64_t len);

/// The same for a local file, on the calling thread, into a buffer from
/// `pool` when it is given and the range fits its buffers.
[[nodiscard]] Result<http::SharedBytes> read_local_range_blocking(const LocalFileSource& source, std::uint64_t offset,
                                                                  std::uint64_t len, ChunkBufferPool* pool);

/// Every regular file below the directory `root` (symbolic links and special
/// files skipped): a directory's files before those of its subdirectories,
/// subdirectories visited last-found first, entries in listing order. Volume
/// paths are relative to `root` with "/" separators.
[[nodiscard]] runtime::Task<Result<std::vector<UploadFile>>> collect_local_files(std::string root);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_UPLOAD_SOURCE_H_
