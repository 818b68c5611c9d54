#ifndef ORVIK_PYTHON_VOLUME_DOWNLOAD_ARGS_H_
#define ORVIK_PYTHON_VOLUME_DOWNLOAD_ARGS_H_

#include <pybind11/pybind11.h>

#include <cstdint>

#include "volume/prepare/resolve_prepared_files.h"

namespace orvik::python {

// The configuration dictionaries of downloads and resolutions.
// \pre GIL must be held.

/// The two numbers of a download.
struct DownloadSettings {
  std::uint64_t chunk_concurrency = 32;
  std::uint64_t max_chunk_retries = 3;
};

/// None, or a dict whose "chunk_concurrency" and "max_chunk_retries" (when
/// present) are non-negative ints; other keys are ignored.
DownloadSettings parse_download_config(pybind11::handle config);

/// None, or a dict of "upload" (a dict, TypeError "upload config must be a
/// dict" otherwise, parsed as an upload config), "timeout_ms",
/// "poll_interval_ms" and "pending_replay_ms"; any other key raises
/// ValueError "unknown resolve config key \"...\"".
volume::ResolveConfig parse_resolve_config(pybind11::handle config);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_DOWNLOAD_ARGS_H_
