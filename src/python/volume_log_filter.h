#ifndef ORVIK_PYTHON_VOLUME_LOG_FILTER_H_
#define ORVIK_PYTHON_VOLUME_LOG_FILTER_H_

#include <string_view>

#include "logging/log.h"
#include "volume/log_targets.h"

namespace orvik::python {

/// Whether the Python bridge forwards a record: its target starts with the
/// volume engine's prefix (a plain prefix test, no separator required) and its
/// level passes the facade's maximum level. Kept free of Python so it can be
/// tested on its own.
inline bool volume_record_enabled(logging::Level level, std::string_view target) {
  return target.starts_with(volume::kLogTargetPrefix) && logging::level_enabled(level);
}

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_LOG_FILTER_H_
