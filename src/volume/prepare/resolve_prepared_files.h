#ifndef ORVIK_VOLUME_PREPARE_RESOLVE_PREPARED_FILES_H_
#define ORVIK_VOLUME_PREPARE_RESOLVE_PREPARED_FILES_H_

#include <cstdint>
#include <string>

#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/client.h"
#include "volume/error.h"
#include "volume/prepare/prepare_files.h"
#include "volume/upload/upload_config.h"

namespace orvik::volume {

/// The limits of one resolution, in milliseconds.
struct ResolveConfig {
  /// Overall time limit.
  std::uint64_t timeout_ms = 600'000;
  /// Pause between commit-status polls.
  std::uint64_t poll_interval_ms = 1'000;
  /// How long a commit may stay pending before its intent is sent again.
  std::uint64_t pending_replay_ms = 5'000;
  /// How the files are staged when they must be.
  UploadConfig upload;
};

/// The version holding exactly the prepared files, found or made: polls the
/// status of the prepared commit identity; when there is none, creates the
/// volume (of `volume_kind`, which must not be 0) if needed, stages the
/// files and commits them as the whole content of the volume under that
/// identity. Staging and building the intent happen at most once per call;
/// a commit pending for `pending_replay_ms` is sent again unchanged.
/// Transport failures, deadline_exceeded and unavailable are retried at the
/// poll interval until `timeout_ms` has passed (deadline_exceeded
/// "timed out resolving prepared files for volume {volume}"). Times come
/// from the client's clock.
[[nodiscard]] runtime::Task<Result<protos::volume_v2::VersionInfo>> resolve_prepared_files(
    VolumeClient client, std::string volume, protos::volume_v2::VolumeKind volume_kind, PreparedFiles prepared,
    ResolveConfig config);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_PREPARE_RESOLVE_PREPARED_FILES_H_
