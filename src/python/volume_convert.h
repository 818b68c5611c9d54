#ifndef ORVIK_PYTHON_VOLUME_CONVERT_H_
#define ORVIK_PYTHON_VOLUME_CONVERT_H_

#include <pybind11/pybind11.h>

#include <cstdint>

#include "protos/volume_v2.h"

namespace orvik::python {

// Engine records to the Python dictionaries of the volume module. Keys are
// set in a fixed order; a value the record lacks leaves its key out, except
// "parent_version_id" of a ref, which is always present (None when absent).
// \pre GIL must be held.

/// Milliseconds since the Unix epoch: seconds * 1000 (saturating) plus the
/// whole milliseconds of the nanoseconds.
std::int64_t timestamp_ms(const protos::Timestamp& ts);

pybind11::dict volume_dict(const protos::volume_v2::VolumeInfo& info);
pybind11::dict version_dict(const protos::volume_v2::VersionInfo& info);
pybind11::dict ref_dict(const protos::volume_v2::RefInfo& info);
pybind11::dict file_dict(const protos::volume_v2::FileInfo& info);
pybind11::dict listed_volume_dict(const protos::volume_v2::ListedVolume& info);
pybind11::dict commit_status_dict(const protos::volume_v2::CommitStatus& status);

/// "pending", "committed", "rebase_required", "aborted"; anything else "unspecified".
const char* commit_result_name(protos::volume_v2::CommitResult result);

pybind11::dict create_volume_result(const protos::volume_v2::CreateVolumeResponse& response);
pybind11::dict get_volume_result(const protos::volume_v2::GetVolumeResponse& response);
pybind11::dict list_volumes_result(const protos::volume_v2::ListVolumesResponse& response);
pybind11::dict list_volume_versions_result(const protos::volume_v2::ListVolumeVersionsResponse& response);
pybind11::dict list_files_result(const protos::volume_v2::ListFilesResponse& response);
pybind11::dict create_ref_result(const protos::volume_v2::CreateRefResponse& response);
pybind11::list list_refs_result(const protos::volume_v2::ListRefsResponse& response);
pybind11::dict get_commit_status_result(const protos::volume_v2::GetCommitStatusResponse& response);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_CONVERT_H_
