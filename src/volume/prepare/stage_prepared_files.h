#ifndef ORVIK_VOLUME_PREPARE_STAGE_PREPARED_FILES_H_
#define ORVIK_VOLUME_PREPARE_STAGE_PREPARED_FILES_H_

#include <string>
#include <vector>

#include "runtime/task.h"
#include "volume/client.h"
#include "volume/content/uploaded_file.h"
#include "volume/error.h"
#include "volume/prepare/prepare_files.h"
#include "volume/upload/upload_config.h"

namespace orvik::volume {

/// Uploads the prepared files' objects (local files opened again, so their
/// current size and metadata are used) without committing, and checks that
/// the staged set still has the prepared identity; otherwise fails with
/// failed_precondition "files changed after preparation" (the objects stay
/// uploaded, nothing is committed).
[[nodiscard]] runtime::Task<Result<std::vector<UploadedFile>>> stage_prepared_files(VolumeClient client,
                                                                                   std::string volume,
                                                                                   PreparedFiles prepared,
                                                                                   UploadConfig config);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_PREPARE_STAGE_PREPARED_FILES_H_
