/*
 * Turns the loosely typed Python arguments of the volume transfer methods into engine records:
 * upload settings, file metadata, local and remote file lists, and path removals. Private helpers
 * do the CPython work: range-checked integer conversion, indexing that fails softly, iteration
 * that raises the source's shape message, and byte extraction. The exported parsers combine these
 * item by item and raise on the first bad item. Local paths are probed while they are parsed, so a
 * missing file fails before any request.
 */
#include <pybind11/pybind11.h>

#include "python/volume_upload_args.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "python/arg_convert.h"
#include "python/volume_errors.h"
#include "volume/commit/quoted_text.h"
#include "volume/upload/remote_url_source.h"

namespace py = pybind11;
namespace v2 = orvik::protos::volume_v2;

namespace orvik::python {
namespace {

constexpr const char* kUploadSourceShape =
    "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples";
constexpr const char* kRemoteSourceShape =
    "remote upload source must be an iterable of (path, url, size[, metadata]) tuples";

// The range check follows arg_u64, so 4294967296 raises OverflowError naming the argument instead
// of being truncated to 0.
std::uint32_t arg_u32(py::handle value, const char* name) {
  const std::uint64_t wide = arg_u64(value, name);
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    raise_error(PyExc_OverflowError,
                "argument '" + std::string(name) + "': int out of range for an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(wide);
}

// bool is a subclass of int, so True passes this check and converts to 1.
std::int64_t arg_i64(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) raise_wrong_type(value, name, "int");
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is a legal value; only with an error set does it mean failure.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A value too large for long long returns -1 with no error set, only this flag, so it needs its
  // own check.
  if (overflow != 0) {
    raise_error(PyExc_OverflowError,
                "argument '" + std::string(name) + "': int out of range for a signed 64-bit integer");
  }
  return out;
}

// value[index], or none when indexing fails (the error is cleared).
py::object item_at(py::handle value, Py_ssize_t index) {
  py::object key = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(index));
  if (!key) throw py::error_already_set();
  PyObject* element = PyObject_GetItem(value.ptr(), key.ptr());
  if (element == nullptr) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(element);
}

// An iterator over `value`, or TypeError `shape`.
py::object iterate(py::handle value, const char* shape) {
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) {
    PyErr_Clear();
    raise_error(PyExc_TypeError, shape);
  }
  return py::reinterpret_steal<py::object>(iterator);
}

// The next item, or none at the end; an error of the iterator is raised.
py::object next_item(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr) {
    // PyIter_Next returns null both at the end and on error; only the error case has an exception
    // set.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(item);
}

// The bytes of a bytes-like value or of a sequence of ints 0..255; none for
// anything else (its errors cleared), so a path-like object can be tried.
std::optional<http::SharedBytes> content_bytes(py::handle value) {
  PyObject* p = value.ptr();
  // Only these three types are read through the buffer protocol; any other object falls through to
  // the sequence branch.
  if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) {
    Py_buffer view;
    // The request is C-contiguous, so a strided memoryview fails here and yields none; the caller
    // then tries it as a path and raises TypeError.
    if (PyObject_GetBuffer(p, &view, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    // The bytes are copied before the buffer is released, so the result keeps no tie to the Python
    // object.
    std::string copy(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return http::SharedBytes(std::move(copy));
  }
  // A str would iterate as characters and a dict has a length, so both are excluded and never read
  // as byte lists.
  if (PyUnicode_Check(p) || PyDict_Check(p) || !PySequence_Check(p)) return std::nullopt;
  const py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(p, ""));
  if (!fast) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    // A non-int element, or one outside 0..255, makes the whole value none rather than an error.
    // For example, [65, 256] gives none, and the caller then tries it as a path.
    if (!PyLong_Check(item)) return std::nullopt;
    const long byte = PyLong_AsLong(item);
    if (byte == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (byte < 0 || byte > 255) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return http::SharedBytes(std::move(out));
}

// A local file, probed now so that a missing one fails before any request.
volume::UploadContent probe_local_path(const std::string& path) {
  // This touches the filesystem now, on the calling thread, while the GIL is held.
  volume::Result<volume::UploadContent> content = volume::UploadContent::local_path_blocking(path);
  if (!content) raise_engine_error(content.error());
  return std::move(*content);
}

// The optional metadata element of a source item: absent or None is none.
std::optional<v2::FileMetadata> item_metadata(py::handle item, Py_ssize_t index) {
  const py::object element = item_at(item, index);
  // A two-element tuple has no index 2, so its metadata is none, the same as an explicit None.
  if (!element || element.is_none()) return std::nullopt;
  return parse_py_file_metadata(element);
}

}  // namespace

volume::UploadConfig parse_upload_config(py::handle config) {
  volume::UploadConfig out;
  // None keeps every UploadConfig default; a dict overrides only the fields whose keys it
  // contains.
  if (config.is_none()) return out;
  if (!PyDict_Check(config.ptr())) raise_wrong_type(config, "config", "dict or None");
  // Each entry maps a key to a pointer to a uint64_t member, so one loop can set any of the eight
  // fields.
  struct Setting {
    std::string_view key;
    std::uint64_t volume::UploadConfig::*field;
  };
  static constexpr Setting kSettings[] = {
      {"chunk_size", &volume::UploadConfig::chunk_size},
      {"max_pack_bytes", &volume::UploadConfig::max_pack_bytes},
      {"file_concurrency", &volume::UploadConfig::file_concurrency},
      {"chunk_concurrency", &volume::UploadConfig::chunk_concurrency},
      {"batch_size", &volume::UploadConfig::batch_size},
      {"max_chunk_retries", &volume::UploadConfig::max_chunk_retries},
      {"max_rate_limit_retries", &volume::UploadConfig::max_rate_limit_retries},
      {"max_commit_retries", &volume::UploadConfig::max_commit_retries},
  };
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(config.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) raise_error(PyExc_ValueError, "upload config keys must be strings");
    // Owned while converting: a value's __index__ may change the dict.
    const py::object held_key = py::reinterpret_borrow<py::object>(key);
    const py::object held_value = py::reinterpret_borrow<py::object>(value);
    const std::string name = arg_str(held_key, "config key");
    const Setting* setting = nullptr;
    // A linear search over the eight entries; no match leaves setting null.
    for (const Setting& s : kSettings) {
      if (s.key == name) setting = &s;
    }
    if (setting == nullptr) raise_error(PyExc_ValueError, "unknown upload config key " + volume::quoted_text(name));
    // The key name is the argument name for conversion errors; a negative or non-int value raises
    // there.
    out.*(setting->field) = arg_u64(held_value, name.c_str());
  }
  return out;
}

v2::FileMetadata parse_py_file_metadata(py::handle value) {
  if (!PyDict_Check(value.ptr())) raise_error(PyExc_TypeError, "upload metadata must be a dict");
  v2::FileMetadata out;
  // A key that is present with None is not missing: its conversion fails.
  if (PyObject* mode = PyDict_GetItemString(value.ptr(), "mode")) out.mode = arg_u32(mode, "mode");
  if (PyObject* uid = PyDict_GetItemString(value.ptr(), "uid")) out.uid = arg_u32(uid, "uid");
  if (PyObject* gid = PyDict_GetItemString(value.ptr(), "gid")) out.gid = arg_u32(gid, "gid");
  if (PyObject* ms = PyDict_GetItemString(value.ptr(), "updated_at_ms")) {
    const std::int64_t millis = arg_i64(ms, "updated_at_ms");
    // Floor division: the nanoseconds are never negative (-1 ms is -1 s
    // plus 999 ms).
    std::int64_t seconds = millis / 1000;
    if (millis % 1000 < 0) --seconds;
    out.updated_at = protos::Timestamp{seconds, static_cast<std::int32_t>((millis - seconds * 1000) * 1000000)};
  }
  return out;
}

std::optional<std::string> fs_path(py::handle value) {
  PyObject* p = value.ptr();
  // __fspath__ is looked up on the type, as os.fspath does, so an instance attribute of that name
  // does not count.
  if (!PyUnicode_Check(p) && !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(p)), "__fspath__")) {
    return std::nullopt;
  }
  // PyOS_FSPath yields str or bytes; a __fspath__ that returns anything else raises TypeError
  // here.
  const py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(p));
  if (!path) throw py::error_already_set();
  // A bytes path is used as given, with no decoding.
  if (PyBytes_Check(path.ptr())) return std::string(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr()));
  // The filesystem encoding with surrogateescape: a name os.listdir gave
  // back names the same file.
  const py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
}

std::vector<volume::UploadFile> parse_upload_files(py::handle source) {
  const py::object iterator = iterate(source, kUploadSourceShape);
  std::vector<volume::UploadFile> out;
  while (py::object item = next_item(iterator)) {
    volume::UploadFile file;
    const py::object path = item_at(item, 0);
    if (!path) raise_error(PyExc_TypeError, "upload tuple must have a path as first element");
    file.path = arg_str(path, "path");
    const py::object content = item_at(item, 1);
    if (!content) raise_error(PyExc_TypeError, "upload tuple must have content as second element");
    // A str is tested before content_bytes so its text is never taken as data; fs_path always
    // returns a value for a str, so the dereference holds.
    if (PyUnicode_Check(content.ptr())) {
      // Text names a local file; it is never uploaded as bytes.
      file.content = probe_local_path(*fs_path(content));
    } else if (std::optional<http::SharedBytes> bytes = content_bytes(content)) {
      file.content = volume::UploadContent::bytes(std::move(*bytes));
    } else if (std::optional<std::string> local = fs_path(content)) {
      file.content = probe_local_path(*local);
    } else {
      raise_error(PyExc_TypeError, "upload content must be bytes or a path-like object");
    }
    // Elements after index 2 are ignored.
    file.metadata = item_metadata(item, 2);
    out.push_back(std::move(file));
  }
  return out;
}

volume::LocalUploadSource parse_local_upload_source(py::handle source) {
  // Here a str is a directory, whereas a str content inside parse_upload_files is a single file.
  if (std::optional<std::string> directory = fs_path(source)) {
    return volume::LocalUploadSource::directory(std::move(*directory));
  }
  return volume::LocalUploadSource::files(parse_upload_files(source));
}

std::vector<volume::UploadFile> parse_remote_upload_files(py::handle source, const http::HttpClient& transport) {
  const py::object iterator = iterate(source, kRemoteSourceShape);
  std::vector<volume::UploadFile> out;
  while (py::object item = next_item(iterator)) {
    volume::UploadFile file;
    const py::object path = item_at(item, 0);
    if (!path) raise_error(PyExc_TypeError, "remote upload tuple must have a path");
    file.path = arg_str(path, "path");
    const py::object url = item_at(item, 1);
    if (!url) raise_error(PyExc_TypeError, "remote upload tuple must have a URL");
    const py::object size = item_at(item, 2);
    if (!size) raise_error(PyExc_TypeError, "remote upload tuple must have a size");
    volume::RemoteUrlSource remote;
    remote.url = arg_str(url, "url");
    // Every remote source shares this one transport, and with it the concurrency limit that
    // stage_remote set.
    remote.transport = transport;
    // The size is taken as given; nothing is read from the URL while parsing.
    remote.size = arg_u64(size, "size");
    file.content = volume::UploadContent::remote(std::move(remote));
    file.metadata = item_metadata(item, 3);
    out.push_back(std::move(file));
  }
  return out;
}

std::vector<v2::PathRemoveDelta> parse_path_removals(py::handle value, const char* name) {
  std::vector<v2::PathRemoveDelta> out;
  if (value.is_none()) return out;
  constexpr const char* kShape = "a sequence of (str, bool) tuples";
  if (!is_item_sequence(value)) raise_wrong_type(value, name, kShape);
  const Py_ssize_t count = PySequence_Size(value.ptr());
  if (count < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < count; ++i) {
    const py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
    if (!item) throw py::error_already_set();
    // Each item must be a tuple of exactly two elements, so a list such as [path, True] is
    // rejected.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) raise_wrong_type(item, name, kShape);
    PyObject* recursive = PyTuple_GET_ITEM(item.ptr(), 1);
    // recursive must be a real bool; 1 or 0 raises, because PyBool_Check excludes plain ints.
    if (!PyBool_Check(recursive)) raise_wrong_type(recursive, name, kShape);
    v2::PathRemoveDelta removal;
    removal.path = arg_str(PyTuple_GET_ITEM(item.ptr(), 0), name);
    // True and False are singletons, so comparing the pointer with Py_True gives the flag.
    removal.recursive = recursive == Py_True;
    out.push_back(std::move(removal));
  }
  return out;
}

}  // namespace orvik::python
