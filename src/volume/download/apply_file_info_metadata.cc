/*
 * Applies a FileInfo record's mode and modification time to a local path with chmod and utimensat,
 * stopping at the first failure.
 */
#include "volume/download/apply_file_info_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orvik::volume {

Result<void> apply_file_info_metadata(const std::string& path,
                                      const std::optional<protos::volume_v2::FileInfo>& info) {
  if (!info) return {};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits:
  // 0100644 becomes 0644. chmod follows a symbolic link.
  if (info->mode && ::chmod(path.c_str(), static_cast<mode_t>(*info->mode & 07777)) != 0) {
    return std::unexpected(VolumeClientError::transport(std::strerror(errno)));
  }
  if (info->updated_at) {
    const auto& at = *info->updated_at;
    // This check runs after the mode is already set, so a bad value leaves the new mode in place.
    if (at.nanos < 0 || at.nanos > 999'999'999) {
      return std::unexpected(VolumeClientError::transport("invalid timestamp nanos: " + std::to_string(at.nanos)));
    }
    // A timespec holds the whole range of the record's signed 64-bit
    // seconds, so no time can overflow here.
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time unchanged, and its tv_sec is ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(at.seconds);
    times[1].tv_nsec = at.nanos;
    // Flags 0 means a symbolic link at path is followed.
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return std::unexpected(VolumeClientError::transport(std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace orvik::volume
