#ifndef ORVIK_VOLUME_UPLOAD_UPLOAD_PLANNER_H_
#define ORVIK_VOLUME_UPLOAD_UPLOAD_PLANNER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/client.h"
#include "volume/content/uploaded_file.h"
#include "volume/error.h"
#include "volume/upload/object_sink.h"
#include "volume/upload/upload_config.h"
#include "volume/upload/upload_source.h"

// Turning files into content-addressed store objects: small files into data
// packs, the others into chunks, batch by batch.
namespace orvik::volume {

/// A file with the size of its content.
struct SizedFile {
  UploadFile file;
  std::uint64_t size = 0;
};

/// Uploads the request's files in batches of max(1, batch_size) and lands
/// them as one commit; empty when there was nothing to upload, otherwise the
/// one commit status. A failed batch fails the call with nothing committed.
/// Paths that cannot land together (`check_file_paths`) are refused before
/// any request.
[[nodiscard]] runtime::Task<Result<std::vector<protos::volume_v2::CommitStatus>>> upload_files(
    VolumeClient client, UploadRequest request, UploadConfig config);

/// `upload_files` on every regular file below `root`; a collection failure
/// comes back before any request.
[[nodiscard]] runtime::Task<Result<std::vector<protos::volume_v2::CommitStatus>>> upload_directory(
    VolumeClient client, std::string volume, std::string root, UploadConfig config,
    std::optional<std::string> ref_name);

/// The batches of `upload_files` without the commit: the uploaded files.
/// Refuses the same paths as `upload_files`, before any request.
[[nodiscard]] runtime::Task<Result<std::vector<UploadedFile>>> stage_files(VolumeClient client, std::string volume,
                                                                          std::vector<UploadFile> files,
                                                                          UploadConfig config);

/// One batch through `sink` (whose config and throttle the batch uses):
/// files that fit an empty pack alone go to the pack path, the others
/// (empty ones too) to the chunk path, both paths at once. The chunk-path
/// results in batch order, then the pack-path results.
[[nodiscard]] runtime::Task<Result<std::vector<UploadedFile>>> upload_batch_files(SignedUrlSink sink,
                                                                                 std::vector<UploadFile> batch);

/// The chunk path for one file: windows of max(K, 2) / 2 chunks (K the
/// sink's chunk_concurrency), two in flight when K >= 2. The file hash is
/// taken from the chunk bytes as the windows complete, in file order.
[[nodiscard]] runtime::Task<Result<UploadedFile>> upload_one_file(SignedUrlSink sink, SizedFile file);

/// The pack path: files read whole (P = max(1, file_concurrency) reads at a
/// time), packed greedily in order, up to P pack uploads in flight. Results
/// pack by pack in order of landing, members in append order.
[[nodiscard]] runtime::Task<Result<std::vector<UploadedFile>>> pack_and_upload(SignedUrlSink sink,
                                                                              std::vector<SizedFile> files);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_UPLOAD_PLANNER_H_
