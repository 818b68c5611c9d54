/*
 * Converts volume engine records and responses into Python dicts and lists for the volume module.
 * Each record converter builds a fresh dict key by key. Strings go through a lenient UTF-8
 * decoder, 64-bit counters become Python ints, and timestamps become epoch milliseconds. Optional
 * fields are written only when the record has them. Response converters reuse the record
 * converters, with page_dict pairing a converted item list with its cursor. Because all of this
 * creates Python objects, callers must hold the GIL.
 */
#include <pybind11/pybind11.h>

#include "python/volume_convert.h"

#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
namespace v2 = orvik::protos::volume_v2;

namespace orvik::python {
namespace {

// Service texts are decoded leniently: a bad byte must not lose the record.
py::str text(const std::string& value) {
  // The "replace" handler turns each invalid byte sequence into U+FFFD instead of failing, so a
  // malformed name still yields a str. A null result therefore means a Python error is already
  // set.
  PyObject* out = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
  if (out == nullptr) throw py::error_already_set();
  // reinterpret_steal takes over the new reference that PyUnicode_DecodeUTF8 returned, so the str
  // is released exactly once.
  return py::reinterpret_steal<py::str>(out);
}

// Casting to the widest standard integer types selects pybind11's exact unsigned and signed
// conversions. A counter above 2^63 stays positive, and a negative timestamp keeps its sign.
py::int_ u64(std::uint64_t value) { return py::int_(static_cast<unsigned long long>(value)); }
py::int_ i64(std::int64_t value) { return py::int_(static_cast<long long>(value)); }

// Applies one record converter to each item in order. An empty vector yields an empty list.
template <class Item>
py::list dict_list(const std::vector<Item>& items, py::dict (*convert)(const Item&)) {
  py::list out;
  for (const Item& item : items) out.append(convert(item));
  return out;
}

// One page of a listing: its items under `key`, then the next page's cursor.
template <class Item>
py::dict page_dict(const char* key, const std::vector<Item>& items, py::dict (*convert)(const Item&),
                   const std::string& next_cursor) {
  py::dict d;
  d[key] = dict_list(items, convert);
  // next_cursor is always written, even when empty, unlike the optional record fields.
  d["next_cursor"] = text(next_cursor);
  return d;
}

}  // namespace

// Saturates instead of wrapping. Example: seconds 1700000000 with nanos 123456789 gives
// 1700000000000 + 123 = 1700000000123.
std::int64_t timestamp_ms(const protos::Timestamp& ts) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ms = 0;
  // On multiplication overflow the sign of seconds picks the limit. For example, seconds = 2^62
  // becomes INT64_MAX and seconds = -2^62 becomes INT64_MIN.
  if (__builtin_mul_overflow(ts.seconds, std::int64_t{1000}, &ms)) ms = ts.seconds < 0 ? kMin : kMax;
  // Integer division truncates toward zero. So 999999 nanos add nothing, and -1500000 nanos
  // subtract exactly 1.
  const std::int64_t extra = ts.nanos / 1000000;
  std::int64_t out = 0;
  // The sum can only overflow in the direction of extra's sign, so that sign chooses the clamp. A
  // saturated ms plus a positive extra stays at INT64_MAX.
  if (__builtin_add_overflow(ms, extra, &out)) out = extra < 0 ? kMin : kMax;
  return out;
}

// Returns string literals, so the pointer stays valid after the call. Any value not listed maps to
// "unspecified".
const char* commit_result_name(v2::CommitResult result) {
  switch (result) {
    case v2::CommitResult::kPending:
      return "pending";
    case v2::CommitResult::kCommitted:
      return "committed";
    case v2::CommitResult::kRebaseRequired:
      return "rebase_required";
    case v2::CommitResult::kAborted:
      return "aborted";
    default:
      return "unspecified";
  }
}

py::dict volume_dict(const v2::VolumeInfo& info) {
  py::dict d;
  d["volume_id"] = text(info.volume_id);
  d["name"] = text(info.name);
  // created_at_ms is left out rather than set to None when the record has no timestamp.
  if (info.created_at) d["created_at_ms"] = i64(timestamp_ms(*info.created_at));
  // access_mode is passed through as its number, not as a name.
  d["access_mode"] = py::int_(info.access_mode);
  d["ref"] = text(info.ref);
  d["object_store_uri"] = text(info.object_store_uri);
  return d;
}

py::dict version_dict(const v2::VersionInfo& info) {
  py::dict d;
  d["version_id"] = u64(info.version_id);
  d["sequence_number"] = u64(info.sequence_number);
  if (info.parent_id) d["parent_id"] = u64(*info.parent_id);
  if (info.created_at) d["created_at_ms"] = i64(timestamp_ms(*info.created_at));
  d["ref"] = text(info.ref);
  d["primary_pack_id"] = text(info.primary_pack_id);
  d["commit_id"] = text(info.commit_id);
  return d;
}

py::dict ref_dict(const v2::RefInfo& info) {
  py::dict d;
  d["name"] = text(info.name);
  d["version_id"] = u64(info.version_id);
  d["sequence_number"] = u64(info.sequence_number);
  d["commit_id"] = text(info.commit_id);
  if (info.updated_at) d["updated_at_ms"] = i64(timestamp_ms(*info.updated_at));
  if (info.parent_version_id) {
    d["parent_version_id"] = u64(*info.parent_version_id);
  } else {
    d["parent_version_id"] = py::none();
  }
  return d;
}

// kind, uid, gid and nlink are plain ints. "mode" appears only when the record sets it.
py::dict file_dict(const v2::FileInfo& info) {
  py::dict d;
  d["path"] = text(info.path);
  d["size"] = u64(info.size);
  d["kind"] = py::int_(info.kind);
  d["hash"] = text(info.hash);
  d["uid"] = py::int_(info.uid);
  d["gid"] = py::int_(info.gid);
  d["nlink"] = py::int_(info.nlink);
  if (info.mode) d["mode"] = py::int_(*info.mode);
  if (info.updated_at) d["updated_at_ms"] = i64(timestamp_ms(*info.updated_at));
  return d;
}

py::dict listed_volume_dict(const v2::ListedVolume& info) {
  py::dict d;
  d["name"] = text(info.name);
  if (info.created_at) d["created_at_ms"] = i64(timestamp_ms(*info.created_at));
  return d;
}

py::dict commit_status_dict(const v2::CommitStatus& status) {
  py::dict d;
  d["commit_id"] = text(status.commit_id);
  // result is stored as the name from commit_result_name, so Python sees strings rather than enum
  // numbers.
  d["result"] = commit_result_name(status.result);
  // version and latest_version reuse version_dict, and each is included only when the status
  // carries it.
  if (status.version) d["version"] = version_dict(*status.version);
  if (status.latest_version) d["latest_version"] = version_dict(*status.latest_version);
  if (status.created_at) d["created_at_ms"] = i64(timestamp_ms(*status.created_at));
  return d;
}

// An absent status yields an empty dict, not {"status": None}.
py::dict get_commit_status_result(const v2::GetCommitStatusResponse& response) {
  py::dict d;
  if (response.status) d["status"] = commit_status_dict(*response.status);
  return d;
}

py::dict create_volume_result(const v2::CreateVolumeResponse& response) {
  py::dict d;
  if (response.volume) d["volume"] = volume_dict(*response.volume);
  return d;
}

py::dict get_volume_result(const v2::GetVolumeResponse& response) {
  py::dict d;
  if (response.volume) d["volume"] = volume_dict(*response.volume);
  if (response.version) d["version"] = version_dict(*response.version);
  return d;
}

py::dict list_volumes_result(const v2::ListVolumesResponse& response) {
  return page_dict("volumes", response.volumes, &listed_volume_dict, response.next_cursor);
}

py::dict list_volume_versions_result(const v2::ListVolumeVersionsResponse& response) {
  return page_dict("versions", response.versions, &version_dict, response.next_cursor);
}

py::dict list_files_result(const v2::ListFilesResponse& response) {
  // Starts from the page dict and then adds the listed version, giving the key order files,
  // next_cursor, version.
  py::dict d = page_dict("files", response.files, &file_dict, response.next_cursor);
  if (response.version) d["version"] = version_dict(*response.version);
  return d;
}

py::dict create_ref_result(const v2::CreateRefResponse& response) {
  py::dict d;
  if (response.ref) d["ref"] = ref_dict(*response.ref);
  return d;
}

// A bare list with no cursor, unlike the other listings.
py::list list_refs_result(const v2::ListRefsResponse& response) {
  return dict_list(response.refs, &ref_dict);
}

}  // namespace orvik::python
