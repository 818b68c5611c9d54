#ifndef ORVIK_VOLUME_DOWNLOAD_SAFE_RELATIVE_PATH_H_
#define ORVIK_VOLUME_DOWNLOAD_SAFE_RELATIVE_PATH_H_

#include <string>
#include <string_view>

#include "volume/error.h"

namespace orvik::volume {

/// The local relative path of a volume path: its "/"-separated components
/// (repeated and trailing separators ignored, "." skipped) joined with "/".
/// A leading "/", a ".." component or a NUL byte (which would cut the path
/// short at the system call) fails with "volume path escapes download
/// directory: {path}".
[[nodiscard]] Result<std::string> safe_relative_path(std::string_view volume_path);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_DOWNLOAD_SAFE_RELATIVE_PATH_H_
