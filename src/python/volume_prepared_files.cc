/*
 * Exposes a read-only Python class, PreparedFiles, that wraps one volume::PreparedFiles value.
 * make_prepared_files wraps a value in a new instance, and prepared_files_arg type-checks an
 * object and copies the value back out. Both rely on prepared_files_type, which builds the class
 * on first use and caches its type object.
 */
#include <pybind11/pybind11.h>

#include "python/volume_prepared_files.h"

#include <memory>
#include <utility>

#include "python/arg_convert.h"

namespace py = pybind11;

namespace orvik::python {
namespace {

constexpr const char* kModuleName = "orvikcompute._remote_call_native";

py::handle create_class() {
  py::options options;
  options.disable_function_signatures();
  // A null module means creation failed with a Python error already set.
  py::module_ home = py::reinterpret_steal<py::module_>(PyModule_New(kModuleName));
  if (!home) throw py::error_already_set();
  // No py::init: instances come only from prepare_files.
  py::class_<PyPreparedFiles> cls(home, "PreparedFiles", py::is_final(),
                                  "Files identified before object uploads begin.");
  cls.def("__len__", [](const PyPreparedFiles& self) { return self.prepared.files.size(); },
          "__len__($self, /)\n--\n\n");
  cls.def_property_readonly("commit_id", [](const PyPreparedFiles& self) { return self.prepared.commit_id; });
  cls.def_property_readonly("ref_name", [](const PyPreparedFiles& self) { return self.prepared.ref_name; });
  return cls.release();
}

}  // namespace

py::object make_prepared_files(volume::PreparedFiles prepared) {
  auto handle = std::make_unique<PyPreparedFiles>();
  handle->prepared = std::move(prepared);
  return py::cast(std::move(handle));
}

volume::PreparedFiles prepared_files_arg(py::handle value, const char* name) {
  if (!py::isinstance(value, prepared_files_type())) raise_wrong_type(value, name, "PreparedFiles");
  // Returned by value, so the caller keeps no reference into the Python object.
  return value.cast<const PyPreparedFiles&>().prepared;
}

py::handle prepared_files_type() {
  // Guarded by the interpreter lock, as staged_files_type().
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // Reuses a type pybind11 already has registered, so create_class runs only when
    // PyPreparedFiles is unknown.
    if (const auto* info = py::detail::get_type_info(typeid(PyPreparedFiles))) {
      type = reinterpret_cast<PyObject*>(info->type);
    } else {
      type = create_class().ptr();
    }
  }
  return type;
}

}  // namespace orvik::python
