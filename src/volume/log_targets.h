#ifndef ORVIK_VOLUME_LOG_TARGETS_H_
#define ORVIK_VOLUME_LOG_TARGETS_H_

#include <string_view>

namespace orvik::volume {

/// The prefix of every target of the volume engine; the Python logging
/// bridge forwards exactly the records whose target starts with it.
inline constexpr std::string_view kLogTargetPrefix = "orvik_volume_client";

/// Target of the records of the call path, the signed-URL requests and the
/// management operations.
inline constexpr std::string_view kClientLogTarget = "orvik_volume_client::client";

/// Target of the records of uploads.
inline constexpr std::string_view kUploadLogTarget = "orvik_volume_client::upload";

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_LOG_TARGETS_H_
