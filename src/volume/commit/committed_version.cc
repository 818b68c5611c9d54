/*
 * Returns the version a commit produced only once its status says Committed and its commit
 * identity matches the one the caller computed. A missing or not-yet-committed status is success
 * with no version. The two name functions spell each CommitResult for errors and for logs.
 */
#include "volume/commit/committed_version.h"

namespace orvik::volume {

namespace v2 = protos::volume_v2;

Result<std::optional<v2::VersionInfo>> committed_version(const std::optional<v2::CommitStatus>& status,
                                                         std::string_view expected_commit_id) {
  // Pending, RebaseRequired, Aborted and unspecified statuses are all success with an empty
  // optional, not an error, so callers can keep polling or retry.
  if (!status || status->result != v2::CommitResult::kCommitted) return std::optional<v2::VersionInfo>();
  if (!status->version) return std::unexpected(VolumeClientError::decode("committed file set has no version"));
  // The match is an exact byte comparison, so a digest in another letter case counts as another
  // identity.
  if (status->version->commit_id != expected_commit_id) {
    return std::unexpected(VolumeClientError::decode("committed version has an unexpected commit identity"));
  }
  return status->version;
}

std::string_view commit_result_name(v2::CommitResult result) {
  switch (result) {
    case v2::CommitResult::kPending: return "Pending";
    case v2::CommitResult::kCommitted: return "Committed";
    case v2::CommitResult::kRebaseRequired: return "RebaseRequired";
    case v2::CommitResult::kAborted: return "Aborted";
    // Covers kUnspecified and any out-of-range number cast into the enum, such as 7 or -1.
    default: return "Unspecified";
  }
}

std::string_view commit_result_word(v2::CommitResult result) {
  switch (result) {
    case v2::CommitResult::kPending: return "pending";
    case v2::CommitResult::kCommitted: return "committed";
    case v2::CommitResult::kRebaseRequired: return "rebase_required";
    case v2::CommitResult::kAborted: return "aborted";
    default: return "unspecified";
  }
}

}  // namespace orvik::volume
