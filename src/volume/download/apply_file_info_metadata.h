#ifndef ORVIK_VOLUME_DOWNLOAD_APPLY_FILE_INFO_METADATA_H_
#define ORVIK_VOLUME_DOWNLOAD_APPLY_FILE_INFO_METADATA_H_

#include <optional>
#include <string>

#include "protos/volume_v2.h"
#include "volume/error.h"

namespace orvik::volume {

/// Gives a downloaded local file or directory the record's permission bits
/// (`mode` masked with 0o7777) and modification time (`updated_at`; the
/// access time is left alone), each only when present. Owner, group and the
/// other fields are not applied; without a record nothing happens. Blocking:
/// run it on the blocking pool. Fails with the system's text, or "invalid
/// timestamp nanos: {nanos}" for nanoseconds outside 0 to 999999999.
[[nodiscard]] Result<void> apply_file_info_metadata(const std::string& path,
                                                    const std::optional<protos::volume_v2::FileInfo>& info);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_DOWNLOAD_APPLY_FILE_INFO_METADATA_H_
