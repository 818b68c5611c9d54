/*
 * Stages a prepared file set without committing it and checks that the set is still what was
 * prepared. Contents backed by local files are opened again, the files are uploaded through
 * stage_files, and the staged result is hashed with the prepared ref name into a commit identity.
 * A different identity means the files changed after preparation, so the call fails with
 * failed_precondition and nothing is committed.
 */
#include "volume/prepare/stage_prepared_files.h"

#include <utility>

#include "volume/commit/file_tree_commit_id.h"
#include "volume/upload/upload_planner.h"

namespace orvik::volume {

runtime::Task<Result<std::vector<UploadedFile>>> stage_prepared_files(VolumeClient client, std::string volume,
                                                                     PreparedFiles prepared, UploadConfig config) {
  // Copied so the caller's prepared set, and its commit id, stay as they were.
  std::vector<UploadFile> files = prepared.files;
  for (UploadFile& file : files) {
    // Contents held in memory are staged as prepared; only local-file contents can have changed.
    if (file.content.local() == nullptr) continue;
    Result<UploadContent> fresh = co_await file.content.refresh_local_path();
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    file.content = std::move(*fresh);
  }
  Result<std::vector<UploadedFile>> staged =
      co_await stage_files(std::move(client), std::move(volume), std::move(files), config);
  if (!staged) co_return staged;
  // The identity is computed from what was actually staged, so an edit of the same size but other
  // bytes is caught too.
  Result<std::string> id = file_tree_commit_id(prepared.ref_name, *staged);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (*id != prepared.commit_id) {
    co_return std::unexpected(VolumeClientError::rpc(ConnectCode::kFailedPrecondition, "files changed after preparation"));
  }
  co_return staged;
}

}  // namespace orvik::volume
