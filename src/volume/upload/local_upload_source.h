#ifndef ORVIK_VOLUME_UPLOAD_LOCAL_UPLOAD_SOURCE_H_
#define ORVIK_VOLUME_UPLOAD_LOCAL_UPLOAD_SOURCE_H_

#include <string>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "volume/error.h"
#include "volume/upload/upload_source.h"

namespace orvik::volume {

/// What a caller stages from the local machine: a directory to walk, or
/// files already listed.
struct LocalUploadSource {
  std::variant<std::string, std::vector<UploadFile>> value;

  [[nodiscard]] static LocalUploadSource directory(std::string path) { return {std::move(path)}; }
  [[nodiscard]] static LocalUploadSource files(std::vector<UploadFile> files) { return {std::move(files)}; }
};

/// The files of `source`: the listed ones unchanged, or those that
/// `collect_local_files` finds below the directory.
[[nodiscard]] runtime::Task<Result<std::vector<UploadFile>>> into_files(LocalUploadSource source);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_LOCAL_UPLOAD_SOURCE_H_
