#ifndef ORVIK_PYTHON_VOLUME_UPLOAD_ARGS_H_
#define ORVIK_PYTHON_VOLUME_UPLOAD_ARGS_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "protos/volume_v2.h"
#include "volume/upload/local_upload_source.h"
#include "volume/upload/upload_config.h"
#include "volume/upload/upload_source.h"

namespace orvik::python {

// The loosely typed arguments of the transfer methods turned into engine
// records. Each parser stops at the first problem and raises (TypeError,
// ValueError, OverflowError, or VolumeRpcError for a local file that cannot
// be probed); nothing is sent before parsing is over.
// \pre GIL must be held.

/// None or a dict of the eight upload settings; an unknown key raises
/// ValueError "unknown upload config key \"...\"", a key that is not a str
/// ValueError "upload config keys must be strings".
volume::UploadConfig parse_upload_config(pybind11::handle config);

/// A dict with any of "mode", "uid", "gid" (unsigned 32-bit) and
/// "updated_at_ms" (signed 64-bit, split by floor division); other keys are
/// ignored. Anything else raises TypeError "upload metadata must be a dict".
protos::volume_v2::FileMetadata parse_py_file_metadata(pybind11::handle value);

/// The filesystem path of a str or path-like object (os.fspath), in the
/// filesystem encoding; none for any other value.
std::optional<std::string> fs_path(pybind11::handle value);

/// An iterable of (path, content[, metadata]) items. Content: a str is a
/// local path; bytes, bytearray, memoryview or a sequence of ints 0..255 are
/// the bytes; a path-like object is a local path. Local paths are probed
/// here.
std::vector<volume::UploadFile> parse_upload_files(pybind11::handle source);

/// A directory (str or path-like), or explicit files as `parse_upload_files`.
volume::LocalUploadSource parse_local_upload_source(pybind11::handle source);

/// An iterable of (path, url, size[, metadata]) items, read later through
/// `transport`.
std::vector<volume::UploadFile> parse_remote_upload_files(pybind11::handle source,
                                                          const http::HttpClient& transport);

/// None (no removals) or a sequence of (path: str, recursive: bool) tuples.
std::vector<protos::volume_v2::PathRemoveDelta> parse_path_removals(pybind11::handle value, const char* name);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_UPLOAD_ARGS_H_
