#ifndef ORVIK_VOLUME_COMMIT_COMMITTED_VERSION_H_
#define ORVIK_VOLUME_COMMIT_COMMITTED_VERSION_H_

#include <optional>
#include <string_view>

#include "protos/volume_v2.h"
#include "volume/error.h"

namespace orvik::volume {

/// The version a commit produced, checked against the identity the caller
/// expects: nothing without a status or for a status that is not Committed;
/// a Decode error for a committed status without version ("committed file
/// set has no version") or with another identity ("committed version has an
/// unexpected commit identity").
[[nodiscard]] Result<std::optional<protos::volume_v2::VersionInfo>> committed_version(
    const std::optional<protos::volume_v2::CommitStatus>& status, std::string_view expected_commit_id);

/// Names of CommitResult as commit errors show them: "Unspecified",
/// "Pending", "Committed", "RebaseRequired", "Aborted"; any other number is
/// "Unspecified".
[[nodiscard]] std::string_view commit_result_name(protos::volume_v2::CommitResult result);

/// The lower-case word of logs and Python results: "unspecified", "pending",
/// "committed", "rebase_required", "aborted"; any other number "unspecified".
[[nodiscard]] std::string_view commit_result_word(protos::volume_v2::CommitResult result);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_COMMITTED_VERSION_H_
