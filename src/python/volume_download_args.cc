/*
 * Reads the Python configuration dicts of downloads and resolutions into engine settings.
 * parse_download_config looks up only its two known keys and keeps the defaults otherwise.
 * parse_resolve_config walks every key, rejects unknown ones, and hands the nested "upload" dict
 * to the upload parser.
 */
#include <pybind11/pybind11.h>

#include "python/volume_download_args.h"

#include <string>

#include "python/arg_convert.h"
#include "python/volume_upload_args.h"
#include "volume/commit/quoted_text.h"

namespace py = pybind11;

namespace orvik::python {

DownloadSettings parse_download_config(py::handle config) {
  DownloadSettings out;
  // None keeps every default, i.e. chunk_concurrency 32 and max_chunk_retries 3.
  if (config.is_none()) return out;
  if (!PyDict_Check(config.ptr())) raise_wrong_type(config, "config", "dict");
  const py::dict dict = py::reinterpret_borrow<py::dict>(config);
  if (dict.contains("chunk_concurrency")) out.chunk_concurrency = arg_u64(dict["chunk_concurrency"], "chunk_concurrency");
  if (dict.contains("max_chunk_retries")) out.max_chunk_retries = arg_u64(dict["max_chunk_retries"], "max_chunk_retries");
  return out;
}

volume::ResolveConfig parse_resolve_config(py::handle config) {
  volume::ResolveConfig out;
  if (config.is_none()) return out;
  if (!PyDict_Check(config.ptr())) raise_wrong_type(config, "config", "dict");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next yields borrowed references in insertion order. pos is its internal cursor and must
  // start at 0.
  while (PyDict_Next(config.ptr(), &pos, &key, &value)) {
    // Owned while converting: a value's __index__ may change the dict.
    const py::object held_key = py::reinterpret_borrow<py::object>(key);
    const py::object held_value = py::reinterpret_borrow<py::object>(value);
    const std::string name = arg_str(held_key, "config key");
    if (name == "upload") {
      // Checked before parse_upload_config sees the value, so a non-dict upload gets this exact
      // TypeError.
      if (!PyDict_Check(value)) raise_error(PyExc_TypeError, "upload config must be a dict");
      out.upload = parse_upload_config(held_value);
    } else if (name == "timeout_ms") {
      out.timeout_ms = arg_u64(held_value, "timeout_ms");
    } else if (name == "poll_interval_ms") {
      out.poll_interval_ms = arg_u64(held_value, "poll_interval_ms");
    } else if (name == "pending_replay_ms") {
      out.pending_replay_ms = arg_u64(held_value, "pending_replay_ms");
    } else {
      // The first unknown key raises, and the settings parsed from earlier keys are discarded with
      // it.
      raise_error(PyExc_ValueError, "unknown resolve config key " + volume::quoted_text(name));
    }
  }
  return out;
}

}  // namespace orvik::python
