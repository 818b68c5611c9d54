#ifndef ORVIK_VOLUME_COMMIT_COMMIT_PATH_DELTAS_H_
#define ORVIK_VOLUME_COMMIT_COMMIT_PATH_DELTAS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/client.h"
#include "volume/content/uploaded_file.h"
#include "volume/error.h"

// Landing changes on a volume: intents, their identities, the rebase loop.
namespace orvik::volume {

/// Attempts of the PUT of an uploaded intent object.
inline constexpr std::uint32_t kIntentUploadAttempts = 3;

/// The commit author: the session's configured one, else the client's cached
/// who-am-i outcome, else a who-am-i lookup whose outcome (also none) is
/// cached for the client's life. Never fails: a failed lookup is no author.
[[nodiscard]] runtime::Task<std::optional<std::string>> resolve_commit_author(VolumeClient client);

/// An intent carrying its changes inline (all upserts, then all removals),
/// without base version. Its identity is the file-tree id when the removals
/// replace the whole volume and `volume_kind` is not 0, else a fresh UUIDv7.
/// Fails before any request when an upsert carries inline content.
[[nodiscard]] runtime::Task<Result<protos::volume_v2::CommitIntent>> build_path_intent(
    VolumeClient client, protos::volume_v2::VolumeRef volume, std::vector<UploadedFile> upserts,
    std::vector<protos::volume_v2::PathRemoveDelta> removals, std::optional<std::string> ref_name,
    std::int32_t volume_kind);

/// "CommitVersion" for `intent`, not retried by name.
[[nodiscard]] runtime::Task<Result<protos::volume_v2::CommitVersionResponse>> commit_version(
    VolumeClient client, protos::volume_v2::CommitIntent intent);

/// Lands the changes as one commit. From 10000 deltas on they travel as an
/// uploaded intent object keyed by the commit id (uploaded once). Without
/// `commit_id`, every attempt is based on a fresh tip; with it, the intent
/// goes out unchanged and unbased. RebaseRequired answers are retried at
/// once, up to max(1, max_commit_retries) attempts.
[[nodiscard]] runtime::Task<Result<protos::volume_v2::CommitStatus>> commit_path_deltas(
    VolumeClient client, protos::volume_v2::VolumeRef volume, std::vector<UploadedFile> upserts,
    std::vector<protos::volume_v2::PathRemoveDelta> removals, std::optional<std::string> commit_id,
    std::optional<std::string> ref_name, std::uint64_t max_commit_retries);

/// One commit removing `removals` (in order) from the volume `name`; an
/// empty list still commits an empty change set.
[[nodiscard]] runtime::Task<Result<protos::volume_v2::CommitStatus>> remove_files(
    VolumeClient client, std::string name, std::vector<protos::volume_v2::PathRemoveDelta> removals,
    std::uint64_t max_commit_retries, std::optional<std::string> ref_name);

/// "GetCommitStatus", retried by name after a stale cached volume id.
[[nodiscard]] runtime::Task<Result<protos::volume_v2::GetCommitStatusResponse>> get_commit_status(
    VolumeClient client, protos::volume_v2::GetCommitStatusRequest request);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_COMMIT_PATH_DELTAS_H_
