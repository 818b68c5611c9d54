#ifndef ORVIK_VOLUME_DOWNLOAD_DOWNLOAD_FILE_H_
#define ORVIK_VOLUME_DOWNLOAD_DOWNLOAD_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_types.h"
#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/client.h"
#include "volume/download/byte_sink.h"
#include "volume/error.h"

// Reading one file of a volume version back: GetFile, then its content from
// the answer itself, a data pack range or chunk objects behind signed URLs,
// every piece checked for length and BLAKE3 hash.
namespace orvik::volume {

/// One file to download.
struct DownloadRequest {
  std::string volume;
  std::string path;
  /// The tip when absent.
  std::optional<protos::volume_v2::VersionSelector> version;
  /// Chunk requests in flight; values below 1 count as 1.
  std::uint64_t chunk_concurrency = 32;
  /// Attempts per pack or chunk request; values below 1 count as 1.
  std::uint64_t max_chunk_retries = 3;
};

/// `request` with its version set to `version`'s id, so that URL refreshes
/// read exactly the version the first answer came from.
[[nodiscard]] protos::volume_v2::GetFileRequest pinned_file_request(protos::volume_v2::GetFileRequest request,
                                                                    const protos::volume_v2::VersionInfo& version);

/// A fresh signed URL for the chunk at `offset`, from a GetFile of `pinned`.
[[nodiscard]] runtime::Task<Result<std::string>> refresh_chunk_url(VolumeClient client,
                                                                  protos::volume_v2::GetFileRequest pinned,
                                                                  std::uint64_t offset);

/// A fresh signed URL for the file's pack, from a GetFile of `pinned`.
[[nodiscard]] runtime::Task<Result<std::string>> refresh_packed_url(VolumeClient client,
                                                                   protos::volume_v2::GetFileRequest pinned);

/// The file's range of its pack (an inclusive "bytes={first}-{last}" GET),
/// checked for length and against `expected_hash` (unchecked when empty).
/// A range of size 0 makes no request.
[[nodiscard]] runtime::Task<Result<http::SharedBytes>> download_packed(VolumeClient client,
                                                                      protos::volume_v2::GetFileRequest pinned,
                                                                      protos::volume_v2::SignedPackEntryRef entry,
                                                                      std::string expected_hash,
                                                                      std::uint64_t max_attempts);

/// Fetches every chunk, max(1, chunk_concurrency) at a time in list order,
/// checks its length and hash and writes it at its offset. The earliest
/// failing chunk in list order fails the call; chunks still in flight are
/// abandoned.
[[nodiscard]] runtime::Task<Result<void>> stream_chunks_to_writer(
    VolumeClient client, protos::volume_v2::GetFileRequest pinned, std::vector<protos::volume_v2::SignedChunkRef> chunks,
    std::uint64_t chunk_concurrency, std::uint64_t max_chunk_retries, std::shared_ptr<ByteSink> sink);

/// One file into `sink`: the answer's file record (absent when it had none).
/// Chunked content must tile the file (offsets contiguous from 0 to the
/// record's size), and inline content of a regular file is checked against
/// the record's hash, so every byte that reaches the sink was verified.
[[nodiscard]] runtime::Task<Result<std::optional<protos::volume_v2::FileInfo>>> download_file(
    VolumeClient client, DownloadRequest request, std::shared_ptr<ByteSink> sink);

/// The file's bytes, exactly as many as its record's size.
[[nodiscard]] runtime::Task<Result<std::string>> download_bytes(VolumeClient client, DownloadRequest request);

/// The file written to `local_path` (missing parent directories created)
/// with its mode and modification time. The bytes go to a temporary file
/// beside `local_path` that replaces it only once everything was verified:
/// a failed or cancelled download leaves an existing file untouched and no
/// partial file behind.
[[nodiscard]] runtime::Task<Result<void>> download_to_file(VolumeClient client, DownloadRequest request,
                                                           std::string local_path);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_DOWNLOAD_DOWNLOAD_FILE_H_
