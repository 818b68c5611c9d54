#ifndef ORVIK_VOLUME_DOWNLOAD_DOWNLOAD_DIRECTORY_H_
#define ORVIK_VOLUME_DOWNLOAD_DOWNLOAD_DIRECTORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/client.h"
#include "volume/error.h"

// Reading a whole volume version into a local directory.
namespace orvik::volume {

/// File downloads a directory download runs at once, whatever the
/// configuration.
inline constexpr std::size_t kDirectoryFileConcurrency = 4;

/// One version's whole recursive listing, page by page.
struct VersionListing {
  std::vector<protos::volume_v2::FileInfo> files;
  /// The version the first page came from (absent when the service named none).
  std::optional<protos::volume_v2::VersionInfo> version;
};

/// Every file record of the version `version` selects (the tip when
/// absent). Pages after the first ask for the version the first page named,
/// so a tip that moves meanwhile cannot mix two versions into one listing.
[[nodiscard]] runtime::Task<Result<VersionListing>> list_files_recursive(
    VolumeClient client, std::string volume, std::optional<protos::volume_v2::VersionSelector> version);

/// Downloads every file of the version below `local_dir`, four files at a
/// time in listing order, each with `chunk_concurrency` chunk requests;
/// directory entries become local directories. Every file is read from the
/// version the listing came from. Volume paths that would leave `local_dir`
/// are refused, and so are local paths that pass through a symbolic link
/// already present below it. Directory modes and times are applied once
/// every file is in place, so that writing files into a directory does not
/// undo its time and a read-only directory can still be filled.
[[nodiscard]] runtime::Task<Result<void>> download_to_directory(
    VolumeClient client, std::string volume, std::string local_dir,
    std::optional<protos::volume_v2::VersionSelector> version, std::uint64_t chunk_concurrency,
    std::uint64_t max_chunk_retries);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_DOWNLOAD_DOWNLOAD_DIRECTORY_H_
